// Arbitrary server output through the greeting rewrite, the EHLO cut and the
// reply relays: nothing may crash, and what the client gets has the promised
// shape (the rewritten greeting is one line; an EHLO reply opens with the
// proxy's own first line unless the server refused with 5).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.hpp"
#include "session/replies.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int relay = data[0] % 4;
    fuzz::Pair server, client;
    server.far_sends_then_ends(fuzz::bytes_of(data + 1, size - 1));
    client.far_drains();
    int result = 0;
    switch (relay) {
        case 0: result = tarnwick::relay_greeting(server.near.get(), client.near.get()); break;
        case 1: {
            bool pipelining = false;
            result = tarnwick::relay_ehlo_reply(server.near.get(), client.near.get(), pipelining);
            break;
        }
        case 2: result = tarnwick::read_reply(server.near.get(), client.near.get()); break;
        default: result = tarnwick::skip_reply(server.near.get()); break;
    }
    const std::string got = client.far_received();
    if (result == 0 && relay == 1 && got.rfind("250-localhost\r\n", 0) != 0) std::abort();
    if (relay == 1 && result != 0 && !got.empty() && got.front() != '5' && got.rfind("250-localhost\r\n", 0) != 0)
        std::abort();
    if (relay == 3 && !got.empty()) std::abort();
    if (!got.empty() && got.size() >= 2 && got.compare(got.size() - 2, 2, "\r\n") != 0) std::abort();
    return 0;
}
