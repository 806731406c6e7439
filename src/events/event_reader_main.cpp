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
    "usage: tarnwick-events [--raw | --decode | --version]\n"
    "Waits on the appliance's event queue (System V key 82266789) and prints each\n"
    "event line as it comes, decoded: the recipient, then whether the spam and the\n"
    "virus check were on and what their value says (\"no spam verdict\" and \"no\n"
    "virus found\" also stand for a mail passed through unscanned for its size or\n"
    "whose scan failed). A line it reads is taken from the queue. When the queue\n"
    "does not exist yet it makes it (mode 0660), as the daemon's first event line\n"
    "would, so that it is blocked there when that line comes. --raw prints the\n"
    "lines as they are; --decode decodes the lines given on standard input\n"
    "instead. Ctrl-C ends it.\n";
constexpr long event_message_type = 1;
constexpr int event_queue_mode = 0660;

struct EventMessage {
    long type;
    char text[tarnwick::limits::event_text];
};

// Decodes the lines of standard input.
int decode_input() {
    char line[tarnwick::limits::line_buffer];
    while (std::fgets(line, sizeof line, stdin)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        std::printf("%s\n", tarnwick::describe_event_line(text).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const bool raw = argc > 1 && std::strcmp(argv[1], "--raw") == 0;
    if (argc > 1 && std::strcmp(argv[1], "--decode") == 0) return decode_input();
    if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("tarnwick-events %s\n", TARNWICK_VERSION);
        return 0;
    }
    if (argc > 1 && !raw) {
        std::fputs(usage, std::strcmp(argv[1], "--help") == 0 ? stdout : stderr);
        return std::strcmp(argv[1], "--help") == 0 ? 0 : 2;
    }
    // A line sent while nobody waits is taken back by its sender: the reader
    // waits on the queue from the start, making it when it is not there yet.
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
