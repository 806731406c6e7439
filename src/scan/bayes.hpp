#pragma once

namespace tarnwick {

// The Bayes classifier's contribution to the spam score: bogofilter's
// spamicity of the mail, turned into a score by a table of ten ranges
// (-4 for certainly good mail up to 17 for certainly spam); 0 when the
// classifier gives no spamicity.
// A classifier killed after its time sets failed when given.
int bayes_score(const char* spool_path, bool* failed = nullptr);
int bayes_score_with(const char* program, const char* word_list_dir, const char* spool_path, bool* failed = nullptr);

// Trains the word list on one mail as spam or as good mail ("bogofilter -d
// DIR -s" or "-n", the mail on its standard input), within the time of a
// classification. True when bogofilter exited 0.
bool train_bayes(const char* mail_path, bool spam);
bool train_bayes_with(const char* program, const char* word_list_dir, const char* mail_path, bool spam);

// The table's score for a spamicity, compared in single precision; 0 outside every row.
int bayes_row_score(float spamicity);

}  // namespace tarnwick
