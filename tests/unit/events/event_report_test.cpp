#include "events/event_report.hpp"
#include "events/event_line.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tarnwick {
namespace {

struct Message {
    long type;
    char text[256];
};

// A private queue and a reader blocked in msgrcv, as the appliance's reader is.
class EventQueue : public ::testing::Test {
protected:
    int key = 0x5A000000 + (getpid() & 0xFFFFFF);
    int queue = msgget(key, IPC_CREAT | 0600);
    void TearDown() override { msgctl(queue, IPC_RMID, nullptr); }

    // Lines that readers blocked in msgrcv get while the action runs, one
    // reader thread per expected line: a line sent while every reader is
    // busy is taken back by the proxy, by design.
    std::vector<std::string> read_while(int expected, const std::function<void()>& action) {
        std::vector<std::string> lines;
        std::mutex lock;
        std::vector<std::thread> readers;
        for (int i = 0; i < expected; ++i)
            readers.emplace_back([&] {
                Message message{};
                if (msgrcv(queue, &message, sizeof message.text, 1, 0) < 0) return;
                const std::lock_guard<std::mutex> guard(lock);
                lines.emplace_back(message.text);
            });
        usleep(50000);  // the readers are waiting before the proxy sends
        action();
        for (auto& reader : readers) reader.join();
        std::sort(lines.begin(), lines.end());
        return lines;
    }
};

TEST_F(EventQueue, OneLinePerRecipientWithTheCheckValues) {
    SessionPolicy record;
    record.recipients = {"a@x.test", "b@x.test", "c@x.test"};
    record.spam_check = 1;
    record.is_spam = 1;
    record.virus_check = 0;
    const auto lines = read_while(3, [&] { report_recipients_on(key, record); });
    EXPECT_EQ(lines, (std::vector<std::string>{"Orvik Say(EMAIL): ADDITION_ITEM 0 a@x.test 3 0",
                                               "Orvik Say(EMAIL): ADDITION_ITEM 0 b@x.test 3 0",
                                               "Orvik Say(EMAIL): ADDITION_ITEM 0 c@x.test 3 0"}));
}

TEST_F(EventQueue, WithoutAReaderTheProxyTakesItsOwnMessageBack) {
    report_event_on(key, "%s", "alone");
    msqid_ds status{};
    ASSERT_EQ(msgctl(queue, IPC_STAT, &status), 0);
    EXPECT_EQ(status.msg_qnum, 0u);
}

TEST_F(EventQueue, LongLineIsCutTo255Characters) {
    const auto lines = read_while(1, [&] { report_event_on(key, "%s", std::string(400, 'x').c_str()); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 255u);
}

// Each documented value in words that claim no more than the value says: a 2
// is also the value of a mail passed through unscanned for its size.
TEST(EventLine, InWords) {
    const struct {
        const char* values;
        const char* words;
    } cases[] = {
        {"0 0", "spam check off; virus check off"},
        {"2 2", "spam check on, no spam verdict; virus check on, no virus found"},
        {"3 2", "spam check on, spam; virus check on, no virus found"},
        {"2 3", "spam check on, no spam verdict; virus check on, virus found"},
        {"3 0", "spam check on, spam; virus check off"},
        {"0 3", "spam check off; virus check on, virus found"},
        {"7 2", "spam: unknown value 7; virus check on, no virus found"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe_event_line(std::string("Orvik Say(EMAIL): ADDITION_ITEM 0 user@example.test ") + c.values),
                  std::string("user@example.test: ") + c.words);
    EXPECT_EQ(describe_event_line("something else"), "(not an event line) something else");
}

TEST(EventValue, CheckOffOrVerdict) {
    EXPECT_EQ(event_value(0, 1), 0u);
    EXPECT_EQ(event_value(1, 0), 2u);
    EXPECT_EQ(event_value(1, 1), 3u);
}

}  // namespace
}  // namespace tarnwick
