#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/deadline.hpp"

// What one mail cost on its way: how long each timed step took and which
// scanner failed it. Filled by the steps themselves into the mail's record and
// counted once, with the mail, in the figures an operator watches.
namespace tarnwick {

enum class MailStep : std::size_t { virus, bayes, spamd, checksum, callback, delivery, forward };
inline constexpr std::size_t mail_step_count = 7;

enum class Scanner : std::size_t { clamd, spamd, bogofilter, clearinghouse, callback };
inline constexpr std::size_t scanner_count = 5;

struct MailFigures {
    static constexpr std::int64_t not_run = -1;
    // Microseconds each step took; not_run for a step the mail did not take.
    std::array<std::int64_t, mail_step_count> step_microseconds = filled(not_run);
    // The scanners whose step failed or ran out of time for this mail.
    std::array<bool, scanner_count> failed_scanners{};

    void note_step(MailStep step, platform::Clock::duration took) {
        const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
        auto& slot = step_microseconds[static_cast<std::size_t>(step)];
        slot = (slot == not_run ? 0 : slot) + static_cast<std::int64_t>(microseconds);
    }
    void note_failure(Scanner scanner) { failed_scanners[static_cast<std::size_t>(scanner)] = true; }

private:
    static constexpr std::array<std::int64_t, mail_step_count> filled(std::int64_t value) {
        std::array<std::int64_t, mail_step_count> values{};
        values.fill(value);
        return values;
    }
};

// Times a step from its start to the end of the scope it is made in.
class StepTimer {
public:
    StepTimer(MailFigures& figures, MailStep step)
        : figures_(figures), step_(step), start_(platform::Clock::now()) {}
    ~StepTimer() { figures_.note_step(step_, platform::Clock::now() - start_); }
    StepTimer(const StepTimer&) = delete;
    StepTimer& operator=(const StepTimer&) = delete;

private:
    MailFigures& figures_;
    MailStep step_;
    platform::Clock::time_point start_;
};

}  // namespace tarnwick
