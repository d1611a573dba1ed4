// SHA-256 and Ed25519 through the agent's crypto module: published answers,
// streaming across chunk and call boundaries, file and descriptor ranges,
// the key file's grammar and limits, and the signature check against a key list.
#include "fota/crypto.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fs_util.h"

using testutil::write_file;

namespace {

// Results of the agent's crypto functions are compared with known digests, keys and signatures.
// sha_hex gives the one-shot digest that the streaming, file and descriptor forms have to match,
// with a million letters a as the long input. Key text is parsed from memory or loaded from a file
// into a fota_pubkeys list, and the last test checks signatures against such a list. SetUp empties
// kDir before each test, so a file exists only if the test itself wrote it.
const std::string kDir = "/tmp/crypto_test";

std::string hex_of(const unsigned char d[FOTA_SHA256_SIZE]) {
    // Two hex digits for each byte and one place for the terminating null.
    char text[2 * FOTA_SHA256_SIZE + 1];
    fota_sha256_hex(d, text);
    return text;
}

std::string sha_hex(const std::string& s) {
    unsigned char d[FOTA_SHA256_SIZE];
    EXPECT_EQ(fota_sha256(s.data(), s.size(), d), 0);
    return hex_of(d);
}

// Takes two digits at a time, so "d75a" gives 0xd7 and 0x5a. A single digit left at the end is
// ignored, and std::stoi throws if a pair does not start with a hex digit.
std::vector<unsigned char> unhex(const std::string& h) {
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}

const std::string kMillionA = "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0";

class Crypto : public ::testing::Test {
   protected:
    void SetUp() override {
        testutil::remove_tree(kDir);
        ASSERT_TRUE(testutil::make_dirs(kDir));
    }
};

TEST_F(Crypto, Sha256GivesThePublishedDigests) {
    EXPECT_EQ(sha_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(sha_hex(std::string(1000000, 'a')), kMillionA);
}

TEST_F(Crypto, StreamingFileAndRangeFormsAgreeWithTheOneShot) {
    const std::string a(1000000, 'a');
    fota_sha256_ctx ctx;
    ASSERT_EQ(fota_sha256_init(&ctx), 0);
    // Pieces that straddle the 64-byte block in every way.
    size_t at = 0;
    // The piece sizes run 1, 4, 13, 40, 121, 364, 72 and so on. The modulus keeps them between 1
    // and 1021, so every pass moves forward.
    for (size_t piece = 1; at < a.size(); piece = piece * 3 % 1021 + 1) {
        size_t n = std::min(piece, a.size() - at);
        ASSERT_EQ(fota_sha256_update(&ctx, a.data() + at, n), 0);
        at += n;
    }
    unsigned char d[FOTA_SHA256_SIZE];
    ASSERT_EQ(fota_sha256_final(&ctx, d), 0);
    EXPECT_EQ(hex_of(d), kMillionA);
    // A finished context is released: further use fails, releasing again is harmless.
    EXPECT_EQ(fota_sha256_update(&ctx, "x", 1), -1);
    fota_sha256_release(&ctx);

    // The whole file, larger than the helpers' chunk.
    ASSERT_TRUE(write_file(kDir + "/a", "xyz" + a + "tail"));
    uint64_t size = 0;
    ASSERT_EQ(fota_sha256_file((kDir + "/a").c_str(), d, &size), 0);
    // The seven extra bytes are "xyz" and "tail".
    EXPECT_EQ(size, a.size() + 7);
    EXPECT_EQ(hex_of(d), sha_hex("xyz" + a + "tail"));
    EXPECT_EQ(fota_sha256_file((kDir + "/none").c_str(), d, &size), -1);

    int fd = open((kDir + "/a").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Offset 3 skips "xyz" and the length stops before "tail", so the digest must be that of the
    // letters alone.
    ASSERT_EQ(fota_sha256_fd(fd, 3, a.size(), d), 0);
    EXPECT_EQ(hex_of(d), kMillionA);
    // An empty range is a success and gives the digest of empty input.
    ASSERT_EQ(fota_sha256_fd(fd, 0, 0, d), 0);
    EXPECT_EQ(hex_of(d), sha_hex(""));
    // A range past the end, or one whose end overflows, is a failure.
    EXPECT_EQ(fota_sha256_fd(fd, 4, a.size() + 4, d), -1);
    // In 64 bits this end wraps round to 2, and the next one to 0. Both would look as if they lay
    // inside the file if only the sum were compared with its size.
    EXPECT_EQ(fota_sha256_fd(fd, UINT64_MAX - 1, 4, d), -1);
    EXPECT_EQ(fota_sha256_fd(fd, 1, UINT64_MAX, d), -1);
    close(fd);
    EXPECT_EQ(fota_sha256_fd(-1, 0, 1, d), -1);
}

// Ed25519 public keys of 32 bytes in hex. The signatures in the last test belong to them in this
// order, which is why that test expects index 0 and then index 1.
const std::string kKey1 = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string kKey2 = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

struct KeyText {
    const char* label;
    // A std::string and not a C string, because one case has a null byte in the middle.
    std::string text;
    int rc;
    int count_or_line;  // keys read when accepted, the line at fault when not
};

TEST_F(Crypto, KeyFileGrammar) {
    const std::string upper = "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A";
    std::string seventeen;
    // One key more than the limit, all identical: repeated keys are not merged but each take a
    // place. Dropping the first line leaves exactly the permitted number.
    for (int i = 0; i < FOTA_PUBKEYS_MAX + 1; ++i) seventeen += kKey1 + "\n";
    const KeyText cases[] = {
        {"one_key", kKey1 + "\n", 0, 1},
        {"no_final_newline", kKey1, 0, 1},
        {"comments_blanks_crlf", "# release keys\r\n\r\n  " + kKey1 + "  # 2026\r\n\t" + kKey2 + "\n#end", 0,
         2},
        {"upper_case", upper + "\n", 0, 1},
        {"the_most_keys", seventeen.substr(seventeen.find('\n') + 1), 0, FOTA_PUBKEYS_MAX},
        {"empty", "", -1, 0},
        {"only_comments", "# none\n\n", -1, 0},
        {"short_key", kKey1.substr(2) + "\n", -1, 1},
        {"long_key", kKey1 + "00\n", -1, 1},
        {"not_hex", kKey2 + "\n" + "g" + kKey1.substr(1) + "\n", -1, 2},
        {"junk_after_key", kKey1 + " x\n", -1, 1},
        {"base64_is_not_accepted", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n", -1, 1},
        {"too_many_keys", seventeen, -1, FOTA_PUBKEYS_MAX + 1},
        {"nul_inside", kKey1.substr(0, 10) + std::string(1, '\0') + kKey1.substr(11), -1, 1},
    };
    for (const KeyText& c : cases) {
        SCOPED_TRACE(c.label);
        fota_pubkeys keys;
        // A start value that no case expects, so a rejection that left the line unset would be
        // noticed.
        int line = -7;
        ASSERT_EQ(fota_parse_pubkeys(c.text.data(), c.text.size(), &keys, &line), c.rc);
        EXPECT_EQ(c.rc == 0 ? keys.count : line, c.count_or_line);
    }
    fota_pubkeys keys;
    std::string two = kKey1 + "\n" + kKey2 + "\n";
    ASSERT_EQ(fota_parse_pubkeys(two.data(), two.size(), &keys, nullptr), 0);
    // Keys are stored as raw bytes in the order of the text.
    EXPECT_EQ(std::vector<unsigned char>(keys.key[1], keys.key[1] + 32), unhex(kKey2));
}

TEST_F(Crypto, KeyFileOnDisk) {
    fota_pubkeys keys;
    // The loader has three results: 0 for no file, 1 for keys loaded and -1 for a file that cannot
    // be used. With no file it must still set count to 0, as keys is uninitialised here.
    EXPECT_EQ(fota_load_pubkeys((kDir + "/absent").c_str(), &keys), 0);
    EXPECT_EQ(keys.count, 0);
    ASSERT_TRUE(write_file(kDir + "/keys", "# keys\n" + kKey1 + "\n"));
    EXPECT_EQ(fota_load_pubkeys((kDir + "/keys").c_str(), &keys), 1);
    EXPECT_EQ(keys.count, 1);
    // Present but unusable: refused, never read as "no key file".
    ASSERT_TRUE(write_file(kDir + "/bad", "nonsense\n"));
    EXPECT_EQ(fota_load_pubkeys((kDir + "/bad").c_str(), &keys), -1);
    // The filler is one long comment line followed by a valid key, so only the size can be at
    // fault: filler, newline and key come to one byte over the limit. The next file has one '#'
    // less and fits exactly.
    ASSERT_TRUE(
        write_file(kDir + "/big", std::string(FOTA_PUBKEYS_FILE_MAX - kKey1.size(), '#') + "\n" + kKey1));
    EXPECT_EQ(fota_load_pubkeys((kDir + "/big").c_str(), &keys), -1);
    ASSERT_TRUE(write_file(kDir + "/fits",
                           std::string(FOTA_PUBKEYS_FILE_MAX - kKey1.size() - 1, '#') + "\n" + kKey1));
    EXPECT_EQ(fota_load_pubkeys((kDir + "/fits").c_str(), &keys), 1);
    EXPECT_EQ(fota_load_pubkeys(kDir.c_str(), &keys), -1);  // a directory
}

TEST_F(Crypto, Ed25519AcceptsOnlyASignatureByAListedKey) {
    // The first two test vectors of RFC 8032, section 7.1.
    const std::vector<unsigned char> sig1 = unhex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25b"
        "f5f0595bbe24655141438e7a100b");
    const std::vector<unsigned char> sig2 = unhex(
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b"
        "2eaeb4302aeeb00d291612bb0c00");
    const unsigned char msg2[] = {0x72};
    fota_pubkeys keys;
    std::string text = kKey1 + "\n" + kKey2 + "\n";
    ASSERT_EQ(fota_parse_pubkeys(text.data(), text.size(), &keys, nullptr), 0);

    int index = -1;
    // A null message pointer is valid together with length 0.
    EXPECT_EQ(fota_ed25519_verify(&keys, nullptr, 0, sig1.data(), &index), 0);
    EXPECT_EQ(index, 0);
    EXPECT_EQ(fota_ed25519_verify(&keys, msg2, 1, sig2.data(), &index), 0);
    EXPECT_EQ(index, 1);  // the second listed key

    // One bit off in the message or the signature; the right pair with the
    // signer's key missing from the list; an empty list.
    const unsigned char other[] = {0x73};
    EXPECT_EQ(fota_ed25519_verify(&keys, other, 1, sig2.data(), nullptr), -1);
    std::vector<unsigned char> flipped = sig2;
    // Byte 40 lies in the second half of the 64-byte signature, the scalar part; the first 32
    // bytes encode a curve point.
    flipped[40] ^= 0x01;
    EXPECT_EQ(fota_ed25519_verify(&keys, msg2, 1, flipped.data(), nullptr), -1);
    fota_pubkeys only_first = keys;
    // The second key's bytes stay in the array and only count shrinks, so the check must stop at
    // count.
    only_first.count = 1;
    EXPECT_EQ(fota_ed25519_verify(&only_first, msg2, 1, sig2.data(), nullptr), -1);
    fota_pubkeys none{};
    EXPECT_EQ(fota_ed25519_verify(&none, nullptr, 0, sig1.data(), nullptr), -1);
}

}  // namespace
