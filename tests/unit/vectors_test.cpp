// The published Fernet acceptance vectors.

#include "fernet/fernet.hpp"
#include "json.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>

using fernet::Verdict;

namespace {

const std::string kDir = FERNLOCK_VECTORS_DIR;

// Seconds since the epoch for "YYYY-MM-DDTHH:MM:SS+HH:MM".
std::uint64_t epoch_seconds(const std::string& iso) {
    int y, mo, d, h, mi, s, oh, om;
    char sign;
    if (std::sscanf(iso.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi, &s, &sign, &oh, &om) != 9)
        throw std::runtime_error("bad time " + iso);
    // Days from civil date (proleptic Gregorian).
    y -= mo <= 2;
    const long era = (y >= 0 ? y : y - 399) / 400;
    const long yoe = y - era * 400;
    const long doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    const long days = era * 146097 + doe - 719468;
    long secs = days * 86400 + h * 3600 + mi * 60 + s;
    const long offset = oh * 3600 + om * 60;
    secs += sign == '-' ? offset : -offset;
    return static_cast<std::uint64_t>(secs);
}

TEST(Vectors, Generate) {
    const auto cases = testjson::parse_file(kDir + "/generate.json");
    ASSERT_FALSE(cases.arr().empty());
    for (const auto& c : cases.arr()) {
        fernet::Iv iv{};
        ASSERT_EQ(c["iv"].arr().size(), iv.size());
        for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(c["iv"].arr()[i].num());
        const auto key = testsupport::key_from_text(c["secret"].str());
        EXPECT_EQ(fernet::encrypt(key, testsupport::as_bytes(c["src"].str()), epoch_seconds(c["now"].str()), iv),
                  c["token"].str());
    }
}

TEST(Vectors, Verify) {
    const auto cases = testjson::parse_file(kDir + "/verify.json");
    ASSERT_FALSE(cases.arr().empty());
    for (const auto& c : cases.arr()) {
        const auto key = testsupport::key_from_text(c["secret"].str());
        const auto result = fernet::decrypt(key, c["token"].str());
        ASSERT_EQ(result.verdict, Verdict::ok);
        EXPECT_EQ(result.plaintext, testsupport::bytes(c["src"].str()));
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
    const auto cases = testjson::parse_file(kDir + "/invalid.json");
    ASSERT_EQ(cases.arr().size(), expected.size());
    for (const auto& c : cases.arr()) {
        const std::string& desc = c["desc"].str();
        ASSERT_TRUE(expected.count(desc)) << desc;
        const auto key = testsupport::key_from_text(c["secret"].str());
        EXPECT_EQ(fernet::decrypt(key, c["token"].str()).verdict, expected.at(desc)) << desc;
    }
}

}  // namespace
