// The published Fernet acceptance vectors.

#include "fernet/fernet.hpp"
#include "fernet/testing.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>

using fernet::Verdict;
using nlohmann::json;

namespace {

const std::string kDir = FERNLOCK_VECTORS_DIR;

// Throws if the file cannot be opened, and json::parse throws on malformed text, so a test cannot
// pass on vectors it failed to read.
json load(const std::string& name) {
    std::ifstream in(kDir + "/" + name);
    if (!in) throw std::runtime_error("cannot read " + name);
    return json::parse(in);
}

// Seconds since the epoch for "YYYY-MM-DDTHH:MM:SS+HH:MM".
std::uint64_t epoch_seconds(const std::string& iso) {
    using namespace std::chrono;
    int y, mo, d, h, mi, s, oh, om;
    char sign;
    // All nine fields must convert, so a time ending in "Z" instead of a numeric offset is
    // rejected. The sign is read apart from the offset's hours so that it can apply to the minutes
    // too.
    if (std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &s, &sign, &oh, &om) != 9)
        throw std::runtime_error("bad time " + iso);
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    const auto offset = hours{oh} + minutes{om};
    // Local time minus its offset is UTC: 01:20:00-07:00 becomes 01:20 + 7 h = 08:20. Adding
    // seconds makes the result count in seconds, which the return relies on.
    const auto utc = sys_days{date} + hours{h} + minutes{mi} + seconds{s} - (sign == '-' ? -offset : offset);
    return static_cast<std::uint64_t>(utc.time_since_epoch().count());
}

// With key, time and IV all fixed by the vector, encryption has one right answer, so the whole
// token text is compared.
TEST(Vectors, Generate) {
    const json cases = load("generate.json");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const auto bytes = c.at("iv").get<std::vector<std::uint8_t>>();
        fernet::Iv iv{};
        // The IV has a fixed size; this must stop the test before the copy could write past its
        // end.
        ASSERT_EQ(bytes.size(), iv.size());
        std::copy(bytes.begin(), bytes.end(), iv.begin());
        const auto key = testsupport::key_from_text(c.at("secret").get<std::string>());
        EXPECT_EQ(fernet::testing::encrypt_at(key, testsupport::as_bytes(c.at("src").get<std::string>()),
                                              epoch_seconds(c.at("now").get<std::string>()), iv),
                  c.at("token").get<std::string>());
    }
}

TEST(Vectors, Verify) {
    const json cases = load("verify.json");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const auto key = testsupport::key_from_text(c.at("secret").get<std::string>());
        const auto result = fernet::decrypt(key, c.at("token").get<std::string>());
        // An ASSERT, because the plaintext and timestamp checks below mean something only after a
        // successful decrypt.
        ASSERT_EQ(result.verdict, Verdict::ok);
        EXPECT_EQ(testsupport::plain(result.plaintext), testsupport::bytes(c.at("src").get<std::string>()));
        // Made within the vector's time-to-live before its "now" (which this
        // program does not enforce, but the stamp must read right).
        const std::uint64_t now = epoch_seconds(c.at("now").get<std::string>());
        EXPECT_LE(result.timestamp, now);
        // Together the two bounds form a closed window: a now of 1000 and a ttl_sec of 60 accept
        // stamps from 940 to 1000.
        EXPECT_GE(result.timestamp, now - c.at("ttl_sec").get<std::uint64_t>());
    }
}

TEST(Vectors, Invalid) {
    // Without a TTL, the two cases that only an age limit refuses are valid.
    const std::map<std::string, Verdict> expected = {
        {"incorrect mac", Verdict::not_authentic},
        {"too short", Verdict::not_a_token},
        {"invalid base64", Verdict::not_a_token},
        {"payload size not multiple of block size", Verdict::not_a_token},
        {"payload padding error", Verdict::not_authentic},
        {"far-future TS (unacceptable clock skew)", Verdict::ok},
        {"expired TTL", Verdict::ok},
        {"incorrect IV (causes padding error)", Verdict::not_authentic},
    };
    const json cases = load("invalid.json");
    // Equal sizes, with the lookup of each description below, make a vector added to the file fail
    // here until its verdict is listed.
    ASSERT_EQ(cases.size(), expected.size());
    for (const auto& c : cases) {
        const auto desc = c.at("desc").get<std::string>();
        // Checked before expected.at, which would throw on an unknown description; this way the
        // failure names it.
        ASSERT_TRUE(expected.count(desc)) << desc;
        const auto key = testsupport::key_from_text(c.at("secret").get<std::string>());
        EXPECT_EQ(fernet::decrypt(key, c.at("token").get<std::string>()).verdict, expected.at(desc)) << desc;
    }
}

}  // namespace
