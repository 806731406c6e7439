// tarnwick-events: reads the appliance's event queue the way its own reader
// does (blocked in msgrcv, one line at a time) and prints each line decoded.
// Run it on the appliance; a line it reads is taken from the queue.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>

#include "common/limits.hpp"
#include "common/network.hpp"
#include "events/event_line.hpp"

namespace {

constexpr const char* usage =
    "usage: tarnwick-events [--raw]\n"
    "Waits on the appliance's event queue (System V key 82266789) and prints each\n"
    "event line as it comes, decoded: the recipient, then whether the spam and the\n"
    "virus check ran and what they found. --raw prints the lines as they are.\n"
    "Ctrl-C ends it.\n";
constexpr long event_message_type = 1;
constexpr int event_queue_mode = 0660;

struct EventMessage {
    long type;
    char text[tarnwick::limits::event_text];
};

}  // namespace

int main(int argc, char** argv) {
    const bool raw = argc > 1 && std::strcmp(argv[1], "--raw") == 0;
    if (argc > 1 && !raw) {
        std::fputs(usage, std::strcmp(argv[1], "--help") == 0 ? stdout : stderr);
        return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
    }
    const int queue = msgget(tarnwick::network::event_queue_key, IPC_CREAT | event_queue_mode);
    if (queue < 0) {
        std::perror("tarnwick-events: msgget");
        return 1;
    }
    EventMessage message{};
    for (;;) {
        if (msgrcv(queue, &message, sizeof message.text, event_message_type, MSG_NOERROR) < 0) {
            std::perror("tarnwick-events: msgrcv");
            return 1;
        }
        message.text[sizeof message.text - 1] = '\0';
        const std::string line(message.text);
        std::printf("%s\n", raw ? line.c_str() : tarnwick::describe_event_line(line).c_str());
        std::fflush(stdout);
    }
}
