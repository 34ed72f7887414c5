/*
 * Checks ConfigCipher, which turns settings into Base64 text and back under a passphrase: its
 * output format, its agreement with a Python implementation, what it refuses, and how it obtains a
 * passphrase when it starts without one. The expectations lean on encryption being deterministic,
 * which lets whole texts be compared. looksEnciphered is tested apart, as it judges a text by its
 * form alone and takes no passphrase.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "config_cipher.h"

namespace quorbal::Engine::Test {
namespace {

const std::string kPassphrase = "Q7fz2LmPx9aK4sWd1vBn8cRt3yHe6uJo";

// Makes arbitrary bytes fit for a shell command without quoting. The unsigned type keeps the shift
// from giving a negative index: 0xC3 becomes "c3".
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The Base64 text of an independent implementation (Python's cryptography package).
std::string referenceEncrypt(const std::string& passphrase, const std::string& plain) {
    const std::string command = std::string("python3 ") + SIGHTRA_SOURCE_DIR + "/tests/unit/store/reference_cipher.py " +
                                hex(passphrase) + " " + hex(plain);
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string out;
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // A failed script gives an empty string whatever it printed, and the caller asserts on that.
    // The output is kept byte for byte, so the script must not print a final newline.
    return pclose(pipe) == 0 ? out : std::string();
}

TEST(ConfigCipher, RoundTripsAndIsDeterministic) {
    const ConfigCipher cipher(kPassphrase);
    // The empty text matters because its encrypted form must still differ from it, and the long
    // one because decryption has to accept line breaks.
    const std::string texts[] = {"", "s3cret", "pässwörd with spaces; and 'quotes'", std::string(200, 'x')};
    for (const auto& text : texts) {
        const std::string encrypted = cipher.encryptValue(text);
        EXPECT_NE(encrypted, text);
        EXPECT_EQ(cipher.decryptValue(encrypted), text) << "case: " << text;
        EXPECT_EQ(cipher.encryptValue(text), encrypted) << "case: " << text;  // no salt
    }
}

TEST(ConfigCipher, BreaksBase64LinesWithCrLfEvery72Characters) {
    const std::string encrypted = ConfigCipher(kPassphrase).encryptValue(std::string(200, 'x'));
    // 208 bytes of ciphertext: 280 Base64 characters on four lines.
    ASSERT_EQ(encrypted.size(), 280u + 3 * 2);
    // Each full line takes 72 characters and a two-character break, so the breaks start at 72, 146
    // and 220.
    for (size_t line = 1; line <= 3; ++line) EXPECT_EQ(encrypted.substr(line * 74 - 2, 2), "\r\n") << line;
    // The last 64 characters follow offset 222 and end without a break.
    EXPECT_EQ(encrypted.find('\n', 3 * 74), std::string::npos);
}

TEST(ConfigCipher, MatchesAnIndependentImplementation) {
    const ConfigCipher cipher(kPassphrase);
    // The second text is long enough to need several lines, so the line breaks are compared with
    // the reference too.
    for (const std::string& plain : {std::string("minio-secret"), std::string(150, 'k')}) {
        const std::string reference = referenceEncrypt(kPassphrase, plain);
        ASSERT_FALSE(reference.empty()) << "the reference encryption did not run";
        EXPECT_EQ(cipher.decryptValue(reference), plain);
        EXPECT_EQ(cipher.encryptValue(plain), reference);
    }
}

TEST(ConfigCipher, RejectsWhatItCannotDecrypt) {
    const ConfigCipher cipher(kPassphrase);
    const std::string encrypted = cipher.encryptValue("s3cret");
    const ConfigCipher other("another-passphrase-of-32-chars!!");
    const struct {
        const char* name;
        // A reference, yet the temporary ConfigCipher() in the last row lives as long as rows,
        // because it is bound in a braced initialiser.
        const ConfigCipher& cipher;
        std::string text;
    } rows[] = {
        {"plain text", cipher, "sightra-agent"},
        {"not Base64", cipher, "%%%"},
        {"another passphrase", other, encrypted},
        {"no passphrase", ConfigCipher(), encrypted},
    };
    for (const auto& row : rows) EXPECT_ANY_THROW(row.cipher.decryptValue(row.text)) << "case: " << row.name;
}

// A cipher without a passphrase asks for one at its first encryption only, and every copy shares it.
TEST(ConfigCipher, WithoutAPassphraseGetsOneAtTheFirstEncryption) {
    int made = 0;
    const ConfigCipher cipher([&made] {
        ++made;
        return kPassphrase;
    });
    // Copied before a passphrase exists, so the checks below show that copies share their state
    // and not just a value.
    const ConfigCipher copy = cipher;
    EXPECT_FALSE(cipher.hasPassphrase());
    // A newly made passphrase could not open this text, so the cipher has to fail instead of
    // asking for one.
    EXPECT_ANY_THROW(cipher.decryptValue(ConfigCipher(kPassphrase).encryptValue("s3cret")));
    EXPECT_EQ(made, 0) << "decryption never makes a passphrase";

    const std::string encrypted = copy.encryptValue("s3cret");
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(cipher.hasPassphrase());
    EXPECT_EQ(cipher.decryptValue(encrypted), "s3cret");
    EXPECT_EQ(encrypted, ConfigCipher(kPassphrase).encryptValue("s3cret"));
    // The original encrypts now, after its copy did, and must reuse the shared passphrase.
    cipher.encryptValue("again");
    EXPECT_EQ(made, 1);

    EXPECT_ANY_THROW(ConfigCipher().encryptValue("s3cret")) << "nothing to make a passphrase with";
}

TEST(ConfigCipher, TellsItsOwnFormFromPlainText) {
    // The rejected rows fail at different points: "%%%%" is outside the Base64 alphabet, while
    // "abcdefgh" decodes well but to only 6 bytes, no whole block.
    const ConfigCipher cipher(kPassphrase);
    const struct {
        const char* name;
        std::string text;
        bool enciphered;
    } rows[] = {
        {"one block", cipher.encryptValue("s3cret"), true},
        {"several lines", cipher.encryptValue(std::string(200, 'x')), true},
        {"seeded login", "sightra-agent", false},
        {"Base64 of a partial block", "c2lnaHRyYS1hZ2VudA==", false},
        {"letters in fours", "abcdefgh", false},
        {"not Base64", "%%%%", false},
        {"empty", "", false},
    };
    for (const auto& row : rows) EXPECT_EQ(looksEnciphered(row.text), row.enciphered) << "case: " << row.name;
}

}  // namespace
}  // namespace quorbal::Engine::Test
