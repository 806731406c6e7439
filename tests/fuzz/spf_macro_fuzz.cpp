// Arbitrary macro strings expanded: nothing may crash, the output stays
// within its bound, a string expands exactly when it is well formed, and
// only the defined letters (c, r, t in explanations alone) expand.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/limits.hpp"
#include "scan/spf_macro.hpp"

namespace {

using namespace tarnwick;

// The longest value above, URL-escaped, is under 48 bytes for each byte of
// the shortest macro ("%{i}"): a text this long cannot expand past the bound.
constexpr std::size_t surely_within = limits::spf_macro_output / 48;

SpfMacroValues values() {
    SpfMacroValues v;
    v.sender = "local-part+tag@mail.sender.example";
    v.local_part = "local-part+tag";
    v.sender_domain = "mail.sender.example";
    v.domain = "checked.example.org";
    v.address_dotted = "2.0.0.1.0.d.b.8.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1";
    v.address_kind = "ip6";
    v.helo = "[helo name]";
    v.address_text = "2001:db8::1";
    v.receiver = "receiver.example";
    v.timestamp = "1700000000";
    v.validated_name = [] { return std::string("client.example.net"); };
    return v;
}

// Whether every macro in text names a letter its place defines (a
// separate reading of the macro grammar's letters).
bool letters_defined(std::string_view text, SpfMacroPlace place) {
    const std::string_view letters = place == SpfMacroPlace::explanation ? "slodipvhcrt" : "slodipvh";
    for (std::size_t at = 0; at + 2 < text.size(); ++at) {
        if (text[at] != '%') continue;
        if (text[at + 1] != '{') {
            ++at;  // %%, %_, %- or an error; either way not a letter
            continue;
        }
        const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(text[at + 2])));
        if (letters.find(letter) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const SpfMacroPlace place = data[0] & 1 ? SpfMacroPlace::explanation : SpfMacroPlace::domain_spec;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    static const SpfMacroValues fixed = values();
    const auto expanded = expand_spf_macros(text, fixed, place);
    const bool valid = spf_macro_string_valid(text, place);
    if (expanded) {
        if (!valid || expanded->size() > limits::spf_macro_output) std::abort();
        if (!letters_defined(text, place)) std::abort();
    } else if (valid && text.size() <= surely_within) {
        std::abort();  // well formed, too short to run past the bound, yet not expanded
    }
    return 0;
}
