// The synth's version reply as it comes off MIDI, and the repair of its text: whatever the
// bytes, the parser keeps to the message, and the text that reaches the window is valid UTF-8
// with nothing but white space trimmed.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz_check.h"
#include "support/utf8.h"
#include "text.h"
#include "unicode_oracle.h"
#include "version_reply.h"

namespace {

// The seven bytes a message must begin with for the oracle to expect a reply; compared against the
// input directly rather than through the parser.
constexpr unsigned char HEADER[] = {0xF0, 0x00, 0x6E, 0x35, 0x7E, 0x03, 0x05};

// Rebuilds a hash the way the oracle expects it is packed: ten bytes from `at`, byte i ORed in at
// bit 7*i, first byte lowest. For example, bytes 01 02 then eight zeros give 1 | 2<<7 = 257. The
// caller must leave at+10 bytes readable.
std::uint64_t hash_at(const unsigned char* data, std::size_t at) {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 10; ++i)
        value |= static_cast<std::uint64_t>(data[at + i]) << (7 * i);
    return value;
}

// Checks support's UTF-8 validator against the oracle, then checks that the lossy repair gives
// valid UTF-8, keeps valid input unchanged, is stable on a second pass and stays bounded. Finally
// it checks that the trim only removes White_Space code points from the two ends.
void check_repair(std::string_view bytes) {
    FUZZ_CHECK(support::is_valid_utf8(bytes) == fuzz_oracle::is_utf8(bytes),
               "{} bytes judged {} UTF-8", bytes.size(),
               support::is_valid_utf8(bytes) ? "valid" : "invalid");
    const std::string repaired = support::decode_utf8_lossy(bytes);
    FUZZ_CHECK(fuzz_oracle::is_utf8(repaired), "repair of {} bytes is not UTF-8", bytes.size());
    if (fuzz_oracle::is_utf8(bytes))
        FUZZ_CHECK(repaired == bytes, "valid text was changed");
    FUZZ_CHECK(support::decode_utf8_lossy(repaired) == repaired, "repair is not idempotent");
    // Every byte is kept or replaced; a replacement stands for at least one byte.
    FUZZ_CHECK(repaired.size() <= 3 * bytes.size(), "repair grew {} bytes to {}", bytes.size(),
               repaired.size());

    const std::string_view trimmed = tessaly::trim_white_space(repaired);
    FUZZ_CHECK(trimmed.data() >= repaired.data() &&
                   trimmed.data() + trimmed.size() <= repaired.data() + repaired.size(),
               "trim left the text");
    // These dereferences rely on `repaired` having passed the UTF-8 check above.
    const auto all = *fuzz_oracle::code_points(repaired);
    const auto kept = fuzz_oracle::code_points(trimmed);
    FUZZ_CHECK(kept.has_value(), "trim cut a character");
    FUZZ_CHECK(kept->empty() || (!fuzz_oracle::is_white_space(kept->front()) &&
                                 !fuzz_oracle::is_white_space(kept->back())),
               "white space left at an end");
    // The prefix that trim dropped is found from the offset of `trimmed` within `repaired`. It
    // decodes only if trim cut on a character boundary.
    const auto before = *fuzz_oracle::code_points(std::string_view(
        repaired.data(), static_cast<std::size_t>(trimmed.data() - repaired.data())));
    FUZZ_CHECK(std::all_of(before.begin(), before.end(), fuzz_oracle::is_white_space),
               "trim removed more than white space");
    FUZZ_CHECK(before.size() + kept->size() <= all.size(), "trim counted characters twice");
    // The code points after the prefix and the kept part are the dropped tail. For "  ab \n", the
    // prefix is 2, the kept part is 2 and the tail is 2.
    FUZZ_CHECK(std::all_of(all.begin() + static_cast<long>(before.size() + kept->size()), all.end(),
                           fuzz_oracle::is_white_space),
               "trim removed more than white space at the end");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const auto reply = tessaly::parse_version_reply(std::span(data, size));
    // A reply is expected exactly when the input is long enough and starts with HEADER.
    const bool is_reply = size >= tessaly::VERSION_REPLY_MIN_SIZE &&
                          std::equal(std::begin(HEADER), std::end(HEADER), data);
    FUZZ_CHECK(reply.has_value() == is_reply, "{}-byte message taken as a reply: {}", size,
               reply.has_value());
    if (reply) {
        // The three hashes follow the header at offsets 7, 17 and 27, ten bytes each. So the text
        // starts at 37 and, without the last byte, is size - 38 long.
        FUZZ_CHECK(reply->ui_hash == hash_at(data, 7) && reply->usb_hash == hash_at(data, 17) &&
                       reply->voice_hash == hash_at(data, 27),
                   "hashes differ from the message");
        // The text lies inside the message, up to but not including its last byte.
        FUZZ_CHECK(reinterpret_cast<const unsigned char*>(reply->text.data()) == data + 37 &&
                       reply->text.size() == size - 38,
                   "text of {} bytes in a {}-byte message", reply->text.size(), size);
        check_repair(reply->text);
    }
    // The raw input is checked too, so the repair sees arbitrary bytes whether or not they parsed.
    check_repair(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
