/*
 * Checks what becomes of one captured mail once its verdict is known. The first part tests the
 * Subject text composed for each verdict; the second runs dispatch_verdict_in with a scripted
 * server and temporary stores. There the verdict flags and action bits in the record choose
 * between delivery, forward, quarantine, training and notice, and the return value tells whether
 * the mail may be acknowledged. The tests look at that value, at the bytes the server got and at
 * the files left in the stores. Several tests dispatch the same record repeatedly, so its fields
 * carry over from step to step.
 */
#include "disposition/dispatch.hpp"
#include "disposition/quarantine_record.hpp"
#include "trace/process_values.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "../fixtures/socket_pair.hpp"
#include "../fixtures/temp_dir.hpp"

namespace tarnwick {
namespace {

struct SubjectCase {
    // Becomes part of the test's name, so it must be unique in its table and hold just letters,
    // digits and underscores.
    const char* name;
    Verdict verdict;
    bool has_subject;
    bool score_tag;
    const char* virus_tag;
    const char* spam_tag;
    const char* text;
    // Kept apart from the text, since a text can be composed that is not meant to replace the
    // Subject, as in spam_blanks_stay.
    bool rewrite;
};

class SubjectTable : public ::testing::TestWithParam<SubjectCase> {};

TEST_P(SubjectTable, Composition) {
    const auto& c = GetParam();
    SessionPolicy record;
    record.has_subject = c.has_subject;
    if (c.has_subject) record.subject = "Hi";
    record.score_tag = c.score_tag;
    record.spam_score = 7;
    record.virus_tag = c.virus_tag;
    record.spam_tag = c.spam_tag;
    const SubjectRewrite result = compose_subject(record, c.verdict);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.rewrite, c.rewrite);
}

// The score shows for normal and spam mail, not for a virus. Spam text is the tag, a blank, the
// score, then a blank and the subject if there is one: "---spam---" + " " + "[score: 7]" + " Hi".
// With neither tag nor score the two blanks remain, which gives "  Hi" and no rewrite.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubjectTable,
    ::testing::Values(
        SubjectCase{"normal_score_subject", Verdict::normal, true, true, "", "", "[score: 7] Hi", true},
        SubjectCase{"normal_score_alone", Verdict::normal, false, true, "", "", "[score: 7]", true},
        SubjectCase{"normal_untouched", Verdict::normal, true, false, "", "", "", false},
        SubjectCase{"virus_tag_subject", Verdict::virus, true, true, "---virus---", "", "---virus--- Hi", true},
        SubjectCase{"virus_tag_alone", Verdict::virus, false, false, "[V]", "", "[V]", true},
        SubjectCase{"virus_no_tag", Verdict::virus, true, true, "", "", "", false},
        SubjectCase{"spam_tag_score_subject", Verdict::spam, true, true, "", "---spam---", "---spam--- [score: 7] Hi", true},
        SubjectCase{"spam_blanks_stay", Verdict::spam, true, false, "", "", "  Hi", false},
        SubjectCase{"spam_score_only", Verdict::spam, false, true, "", "", " [score: 7]", true},
        SubjectCase{"spam_tag_only", Verdict::spam, false, false, "", "[S]", "[S] ", true}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST(SubjectComposition, SpamTagTakesAtMost127Characters) {
    SessionPolicy record;
    record.spam_tag = std::string(200, 't');
    // The 200 characters are cut to 127 before the blank is added, so the whole text is 128 long.
    EXPECT_EQ(compose_subject(record, Verdict::spam).text, std::string(127, 't') + " ");
}

// One captured mail through dispatch, against a scripted server.
class Dispatch : public testing::TempDirTest {
protected:
    SessionPolicy record;
    DispositionPlaces places;
    // What the server received in the latest dispatch; the next one replaces it.
    std::string server_got;

    void SetUp() override {
        // The base class goes first, since the paths below are built on dir.
        TempDirTest::SetUp();
        places.stores = {(dir / "quarantine").string(), (dir / "spam").string(), (dir / "ham").string(),
                         (dir / "records").string()};
        for (const auto& folder : {places.stores.quarantine, places.stores.training_spam, places.stores.training_ham,
                                   places.stores.quarantine_records})
            std::filesystem::create_directories(folder);
        // The file and the record must tell the same story: has_subject and subject describe the
        // Subject line written here.
        record.spool_path = write("spool", "From: a\nSubject: Hi\n\nbody\n");
        record.has_subject = 1;
        record.subject = "Hi";
        record.spam_tag = "---spam---";
        // Date and name together place the copies: 20261215/<kind>/0123400ABC in the quarantine,
        // 202612150123400ABC in a training folder.
        record.store_date = "20261215";
        record.store_name = "0123400ABC";
    }
    int dispatch(const std::string& replies = "354 go\r\n250 ok\r\n") {
        testing::SocketPair server;
        server.peer_writes_then_ends(replies);
        // The record is handed over itself, not a copy made here, and dispatch writes to it:
        // quarantine_id is read from it afterwards.
        const int result = dispatch_verdict_in(places, server.near.get(), record);
        server_got = server.peer_reads();
        return result;
    }
    bool quarantined(const char* kind) const {
        return std::filesystem::exists(std::filesystem::path(places.stores.quarantine) / "20261215" / kind / "0123400ABC");
    }
    // Training folders are flat: the date is put in front of the name instead of being a folder.
    bool trained(bool spam) const {
        return std::filesystem::exists(
            std::filesystem::path(spam ? places.stores.training_spam : places.stores.training_ham) / "202612150123400ABC");
    }
};

struct SpamCase {
    const char* name;
    // Bits that can be combined: 1 delivers and 4 quarantines, so 5 does both.
    std::uint32_t actions;
    std::uint32_t train;
    bool delivered, quarantine, training;
};

// Dispatch already derives from a gtest test class, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second test base.
class SpamBranch : public Dispatch, public ::testing::WithParamInterface<SpamCase> {};

TEST_P(SpamBranch, ActionsDecideWhatHappens) {
    const auto& c = GetParam();
    record.is_spam = 1;
    record.actions = c.actions;
    record.train = c.train;
    // The result is 1 in each row, also where the mail is dropped or nothing is asked for: it says
    // that the mail was dealt with, not that it was delivered.
    EXPECT_EQ(dispatch(), 1);
    // Two blanks before "Hi": one follows the tag and one precedes the subject, with no score
    // between them.
    EXPECT_EQ(server_got.find("Subject: ---spam---  Hi\r\n") != std::string::npos, c.delivered) << server_got;
    EXPECT_EQ(quarantined("spam"), c.quarantine);
    EXPECT_EQ(trained(true), c.training);
    EXPECT_FALSE(trained(false));
}

INSTANTIATE_TEST_SUITE_P(Cases, SpamBranch,
                         ::testing::Values(SpamCase{"deliver", 1, 0, true, false, false},
                                           SpamCase{"deliver_and_quarantine", 5, 0, true, true, false},
                                           SpamCase{"quarantine_and_train", 4, 1, false, true, true},
                                           SpamCase{"drop", 8, 0, false, false, false},
                                           SpamCase{"drop_still_trains", 8, 1, false, false, true},
                                           SpamCase{"nothing", 0, 0, false, false, false}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(Dispatch, BothVerdictsAreHandledAsVirus) {
    // Both flags are set, but the copy must land under "virus" alone.
    record.is_virus = record.is_spam = 1;
    record.actions = action_quarantine;
    EXPECT_EQ(dispatch(), 1);
    EXPECT_TRUE(quarantined("virus"));
    EXPECT_FALSE(quarantined("spam"));
    EXPECT_EQ(server_got, "");  // nothing reaches the real server
}

// A forward that was the mail's only way on and failed must not be
// acknowledged; kept elsewhere, the mail counts as accepted as before.
TEST_F(Dispatch, FailedForwardOnlyLeavesTheMailNowhere) {
    record.is_spam = 1;
    record.forward_to = "admin";  // no "@": the forward cannot be made
    record.actions = action_forward;
    // With the forward as the single action, its failure decides the result. Below, a quarantine
    // copy or a delivery beside it brings the result back to 1.
    EXPECT_EQ(dispatch(), dispatch_not_passed_on);
    record.actions = action_forward | action_quarantine;
    EXPECT_EQ(dispatch(), 1);
    record.actions = action_forward | action_deliver;
    EXPECT_EQ(dispatch(), 1);
    record.is_spam = 0;
    record.is_virus = 1;
    record.actions = action_forward;
    EXPECT_EQ(dispatch(), dispatch_not_passed_on);
    // Holds for the last dispatch, the virus with the forward alone; the delivery asked for before
    // it has been overwritten in server_got.
    EXPECT_EQ(server_got, "");
}

// A quarantine copy that cannot be made leaves a quarantine-only mail
// nowhere: it is refused for a later try, never acknowledged.
TEST_F(Dispatch, FailedQuarantineCopyOnlyLeavesTheMailNowhere) {
    record.is_virus = 1;
    record.forward_to = "admin";  // no "@": the forward cannot be made
    // The top folder of the quarantine is not made on demand, so naming one that does not exist
    // makes the copy fail.
    places.stores.quarantine = (dir / "missing").string();
    // The failed copy decides the result even when the forward fails too: it is
    // dispatch_not_stored, not dispatch_not_passed_on.
    for (const std::uint32_t actions : {action_quarantine, action_quarantine | action_drop,
                                        action_quarantine | action_forward}) {
        record.actions = actions;
        EXPECT_EQ(dispatch(), dispatch_not_stored) << actions;
    }
    // Delivery gives the mail another way on, so the failed copy no longer stands in the way of
    // accepting it.
    record.actions = action_quarantine | action_deliver;
    EXPECT_EQ(dispatch(), 1);
}

// The copy never follows a link planted where it goes, nor replaces a file.
TEST_F(Dispatch, QuarantineCopyNeverWritesThroughAPlantedLink) {
    record.is_virus = 1;
    record.actions = action_quarantine;
    const auto victim = dir / "victim";
    write("victim", "precious\n");
    const auto folder = std::filesystem::path(places.stores.quarantine) / "20261215" / "virus";
    std::filesystem::create_directories(folder);
    // The link sits at the very path the copy would take, so opening that path in the usual way
    // would overwrite the victim.
    std::filesystem::create_symlink(victim, folder / "0123400ABC");
    EXPECT_EQ(dispatch(), dispatch_not_stored);
    EXPECT_EQ(read(victim), "precious\n");
    // a day folder that is a link to elsewhere is not entered, nor its mode changed
    std::filesystem::remove_all(std::filesystem::path(places.stores.quarantine) / "20261215");
    std::filesystem::create_directories(dir / "elsewhere");
    // Differs from the 0777 that quarantine folders are given, so a mode changed through the link
    // would show.
    std::filesystem::permissions(dir / "elsewhere", std::filesystem::perms(0700));
    std::filesystem::create_directory_symlink(dir / "elsewhere", std::filesystem::path(places.stores.quarantine) / "20261215");
    EXPECT_EQ(dispatch(), dispatch_not_stored);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
    EXPECT_EQ(std::filesystem::status(dir / "elsewhere").permissions(), std::filesystem::perms(0700));
}

TEST_F(Dispatch, QuarantineCopyIsTheSpoolFileWholeWithItsEnvelopeBeside) {
    record.is_spam = 1;
    record.actions = action_quarantine;
    record.mail_from = "alice@b.test";
    record.recipients = {"bob@example.test", "carol@example.test"};
    record.client_ip = "198.19.0.10";
    // Written in other case than the recipients' domain: the server below is found only if the
    // match ignores case.
    record.relay_domains = {{"Example.Test", "198.18.2.25"}};
    record.spam_score = 7;
    record.spam_threshold = 5;
    record.spamd_rules = "GTUBE";
    EXPECT_EQ(dispatch(), 1);
    EXPECT_EQ(read(dir / "quarantine" / "20261215" / "spam" / "0123400ABC"),
              "From: a\nSubject: Hi\n\nbody\n");
    // The id is the copy's path below the quarantine folder, and it is also the key under which
    // the envelope is read back.
    EXPECT_EQ(record.quarantine_id, "20261215/spam/0123400ABC");
    const auto envelope = read_quarantine_record(places.stores.quarantine_records, record.quarantine_id);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->sender, "alice@b.test");
    EXPECT_EQ(envelope->recipients, (std::vector<std::string>{"bob@example.test", "carol@example.test"}));
    EXPECT_EQ(envelope->client, "198.19.0.10");
    EXPECT_EQ(envelope->subject, "Hi");
    // Kind of verdict, score over threshold, then the rules that matched.
    EXPECT_EQ(envelope->verdict, "spam 7/5 GTUBE");
    EXPECT_EQ(envelope->server, "198.18.2.25");
    EXPECT_FALSE(envelope->released());
    // nothing new in the quarantine's own folders
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "quarantine" / "20261215" / "spam"),
                            std::filesystem::directory_iterator()), 1);
}

// mkdir takes the umask's bits off the mode it is given: under 022 a requested 0777 comes out as
// 0755, which this test would catch. The mask 07777 takes in the set-id and sticky bits as well,
// so none of those may be set.
TEST_F(Dispatch, QuarantineFoldersAreOpenToTheAppliancesTools) {
    record.is_virus = 1;
    record.actions = action_quarantine;
    dispatch();
    struct stat status{};
    ASSERT_EQ(stat((std::filesystem::path(places.stores.quarantine) / "20261215" / "virus").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0777u);
}

TEST_F(Dispatch, NormalMailTrainsHamEvenWhenDeliveryFails) {
    record.train = 1;
    // The 0 is the failed delivery. The training copy does not depend on it, so the file must be
    // there all the same.
    EXPECT_EQ(dispatch("354 go\r\n452 full\r\n"), 0);
    EXPECT_TRUE(trained(false));
}

TEST_F(Dispatch, VirusNotificationCountsAsAcceptedWhateverTheServerSays) {
    record.is_virus = 1;
    record.actions = action_deliver;
    record.virus_notify = 1;
    write("language", "eng\n");
    // The folder name "eng" has to match the content of the language file above. Entry 1 is the
    // text looked for in what the server got.
    write("texts/eng/mail_message", "1 \"Virus found\"\n2 \"On %s\"\n3 x\n4 \"Removed\"\n5 \"Ask %s\"\n");
    places.notices = {(dir / "language").string(), (dir / "texts").string()};
    // The server refuses the finished notice with 554 and the result is still 1, whereas a mail
    // delivered itself would give 0.
    EXPECT_EQ(dispatch("354 go\r\n554 no\r\n"), 1);
    EXPECT_NE(server_got.find("Virus found"), std::string::npos);
}

TEST_F(Dispatch, NoContentReachesAServerThatRefusedData) {
    record.is_virus = 1;
    record.actions = action_deliver;
    write("language", "eng\n");
    write("texts/eng/mail_message", "1 \"Virus found\"\n2 \"On %s\"\n3 x\n4 \"Removed\"\n5 \"Ask %s\"\n");
    places.notices = {(dir / "language").string(), (dir / "texts").string()};
    // A short reply, a 5xx reply and a 2xx reply do not open the data phase.
    for (const char* refusal : {"354\r\n", "503 need MAIL\r\n", "250 ok\r\n"}) {
        // Set anew each round, because the second half clears it. Each refusal is tried with the
        // notice first and then with the mail itself.
        record.virus_notify = 1;
        EXPECT_EQ(dispatch(refusal), 1) << refusal;  // the notice's result is not looked at
        EXPECT_EQ(server_got, "DATA\r\n") << refusal;
        record.virus_notify = 0;
        EXPECT_EQ(dispatch(refusal), 0) << refusal;  // delivery fails
        EXPECT_EQ(server_got, "DATA\r\n") << refusal;
    }
}

// Under enforce, a DMARC fail whose policy asks for a quarantine is held as
// kind "dmarc", never delivered; under report it is delivered; a spam
// verdict keeps its own handling; a copy that cannot be stored is refused.
TEST_F(Dispatch, DmarcQuarantineHoldsTheMailOnlyUnderEnforce) {
    // process_values outlives this test, so the mode is saved here and put back on the last line
    // for the tests that follow.
    const AuthenticationMode before = process_values.authentication;
    record.mail_from = "alice@b.test";
    record.authentication.checked = true;
    // The policy is given twice. The later step that changes just the applied one gets the mail
    // delivered, so that is the one that decides.
    record.authentication.dmarc = {AuthResult::fail, "b.test", DmarcPolicy::quarantine, DmarcPolicy::quarantine, false};
    process_values.authentication = AuthenticationMode::report;
    EXPECT_EQ(dispatch(), 1);
    EXPECT_NE(server_got.find("DATA\r\n"), std::string::npos);
    EXPECT_FALSE(quarantined("dmarc"));
    process_values.authentication = AuthenticationMode::enforce;
    // No spam or virus flag is set and the result is 1: holding the mail counts as accepting it.
    EXPECT_EQ(dispatch(), 1);
    EXPECT_EQ(server_got, "");
    EXPECT_TRUE(quarantined("dmarc"));
    EXPECT_EQ(record.quarantine_id, "20261215/dmarc/0123400ABC");
    const auto envelope = read_quarantine_record(places.stores.quarantine_records, record.quarantine_id);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->kind, "dmarc");
    EXPECT_EQ(envelope->verdict, "dmarc fail (p=quarantine) b.test");
    // A new name sets the spam copy apart from the dmarc one stored above.
    record.store_name = "0123400ABD";
    record.is_spam = 1;
    record.actions = action_quarantine;
    EXPECT_EQ(dispatch(), 1);
    EXPECT_TRUE(std::filesystem::exists(dir / "quarantine" / "20261215" / "spam" / "0123400ABD"));
    // The actions still ask for a quarantine from the spam step, yet the mail goes out: without a
    // spam or virus verdict they do not hold it.
    record.is_spam = 0;
    record.authentication.dmarc.applied = DmarcPolicy::none;  // pct= sampled the mail out
    EXPECT_EQ(dispatch(), 1);
    EXPECT_NE(server_got.find("DATA\r\n"), std::string::npos);
    record.authentication.dmarc.applied = DmarcPolicy::quarantine;
    // When the hold cannot be stored the mail is refused for a later try; it does not fall back to
    // delivery, so the server gets nothing.
    places.stores.quarantine = (dir / "missing").string();
    EXPECT_EQ(dispatch(), dispatch_not_stored);
    EXPECT_EQ(server_got, "");
    process_values.authentication = before;
}

}  // namespace
}  // namespace tarnwick
