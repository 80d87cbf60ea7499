// Base runtime: operator tokens, their stored hashes and the hash in a node's settings file.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <kApi/kApi.h>

namespace
{

// The EXPECT macros are used in the value-returning helpers here because GoogleTest's ASSERT
// macros return without a value and compile only in void functions.
std::string NewToken()
{
    kChar token[kTOKEN_CAPACITY];
    EXPECT_EQ(kToken_New(token, sizeof(token)), kOK);
    return token;
}

std::string HashOf(const std::string& token)
{
    kChar hash[kTOKEN_HASH_CAPACITY];
    EXPECT_EQ(kToken_Hash(token.c_str(), hash, sizeof(hash)), kOK);
    return hash;
}

struct TempDir
{
    std::string path;
    TempDir()
    {
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a string literal.
        char name[] = "/tmp/vxtoken.XXXXXX";
        path = mkdtemp(name);
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    // A file that cannot be opened reads as an empty string, with no error raised.
    std::string Read(const std::string& file) const
    {
        std::ifstream in(path + "/" + file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next call looks at it.
    void Write(const std::string& file, const std::string& text) const { std::ofstream(path + "/" + file) << text; }
};

TEST(PlinthToken, NewTokensAreDistinctAndOnlyTheHashedOneVerifies)
{
    const std::string token = NewToken();
    const std::string other = NewToken();
    EXPECT_EQ(token.size(), 43u);
    // The alphabet leaves out '$', which separates the fields of a stored hash.
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(token, other);

    const std::string hash = HashOf(token);
    EXPECT_EQ(hash.find(token), std::string::npos);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(hash.rfind("pbkdf2-sha256$20000$", 0), 0u) << hash;
    // Salted: the same token hashes differently each time, and both verify.
    const std::string again = HashOf(token);
    EXPECT_NE(hash, again);
    EXPECT_TRUE(kToken_Verify(token.c_str(), hash.c_str()));
    EXPECT_TRUE(kToken_Verify(token.c_str(), again.c_str()));

    // The near misses are one character shorter and one longer than the real token, which a
    // comparison of only the common prefix would let through.
    const std::string cut = token.substr(0, token.size() - 1);
    for (const std::string& wrong : {other, cut, token + "A", std::string()})
    {
        EXPECT_FALSE(kToken_Verify(wrong.c_str(), hash.c_str())) << wrong;
    }
}

TEST(PlinthToken, MalformedHashesNeverVerify)
{
    const std::string token = "secret";
    const std::string hash = HashOf(token);
    // The last '$' stands just before the final field, which the truncated and altered entries
    // below damage.
    const size_t keyAt = hash.rfind('$');
    // The entries after the first two start from a valid hash and spoil one part of it. The first
    // '$' is at index 13, so searching from 14 finds the one after the iteration count, which lets
    // the count be swapped for 0 or for a number too large for 32 bits. Later entries keep only 9
    // characters of the last field, put '!' in it, or append a further field.
    const std::string malformed[] = {
        "",
        "secret",
        "pbkdf2-sha1" + hash.substr(hash.find('$')),
        "pbkdf2-sha256$0" + hash.substr(hash.find('$', 14)),
        "pbkdf2-sha256$99999999999" + hash.substr(hash.find('$', 14)),
        hash.substr(0, keyAt + 10),
        hash.substr(0, keyAt + 1) + "!" + hash.substr(keyAt + 2),
        hash + "$x",
    };
    for (const std::string& bad : malformed)
    {
        EXPECT_FALSE(kToken_Verify(token.c_str(), bad.c_str())) << bad;
    }
    EXPECT_FALSE(kToken_Verify(token.c_str(), nullptr));
    // One byte less than the constant is already refused, so callers must size their buffers with
    // kTOKEN_HASH_CAPACITY.
    kChar small[kTOKEN_HASH_CAPACITY - 1];
    EXPECT_EQ(kToken_Hash(token.c_str(), small, sizeof(small)), kERROR_INCOMPLETE);
    EXPECT_EQ(kToken_Hash("", small, sizeof(small)), kERROR_PARAMETER);
}

TEST(PlinthToken, DigestsMatchOnlyForTheSameToken)
{
    kTokenDigest a, b, c;
    // Unlike the salted hashes, two digests made separately from one token must compare equal.
    kToken_Digest("one", &a);
    kToken_Digest("one", &b);
    kToken_Digest("two", &c);
    EXPECT_TRUE(kToken_DigestEqual(&a, &b));
    EXPECT_FALSE(kToken_DigestEqual(&a, &c));
}

TEST(PlinthToken, NodeHashIsWrittenIntoTheSettingsKeepingTheRestAndReadBack)
{
    TempDir node;
    kChar read[kTOKEN_HASH_CAPACITY];
    // No settings file: no token.
    ASSERT_EQ(kToken_ReadNodeHash(node.path.c_str(), read, sizeof(read)), kOK);
    EXPECT_STREQ(read, "");

    const std::string original = "<?xml version=\"1.0\"?>\n<!-- the operator's note -->\n<NodeSettings>\n"
                                 "  <!-- serial -->\n  <SerialNumber>7</SerialNumber>\n</NodeSettings>\n";
    node.Write("NodeSettings.xml", original);
    ASSERT_EQ(kToken_ReadNodeHash(node.path.c_str(), read, sizeof(read)), kOK);
    EXPECT_STREQ(read, "");

    const std::string first = HashOf("first");
    ASSERT_EQ(kToken_WriteNodeHash(node.path.c_str(), first.c_str()), kOK);
    const std::string written = node.Read("NodeSettings.xml");
    EXPECT_NE(written.find("<!-- the operator's note -->"), std::string::npos) << written;
    // The expected text fixes the layout too: the new element goes in after the last child, with
    // that child's indentation, and the operator's comments stay.
    EXPECT_NE(written.find("  <!-- serial -->\n  <SerialNumber>7</SerialNumber>\n  <OperatorTokenHash>" + first +
                           "</OperatorTokenHash>\n</NodeSettings>"),
              std::string::npos)
        << written;
    ASSERT_EQ(kToken_ReadNodeHash(node.path.c_str(), read, sizeof(read)), kOK);
    EXPECT_EQ(read, first);

    // A new token replaces the old one's hash in place.
    const std::string second = HashOf("second");
    ASSERT_EQ(kToken_WriteNodeHash(node.path.c_str(), second.c_str()), kOK);
    const std::string rewritten = node.Read("NodeSettings.xml");
    EXPECT_EQ(rewritten.find(first), std::string::npos);
    // The name with '>' is 18 characters long and occurs in both the opening and the closing tag.
    // Skipping 20 passes the first occurrence, and the next one must also be the last, so there is
    // exactly one element.
    EXPECT_EQ(rewritten.find("OperatorTokenHash>", rewritten.find("OperatorTokenHash>") + 20),
              rewritten.rfind("OperatorTokenHash>"));
    ASSERT_EQ(kToken_ReadNodeHash(node.path.c_str(), read, sizeof(read)), kOK);
    EXPECT_TRUE(kToken_Verify("second", read));
    EXPECT_FALSE(kToken_Verify("first", read));
}

TEST(PlinthToken, BadSettingsAndBadHashesAreRefused)
{
    TempDir node;
    kChar read[kTOKEN_HASH_CAPACITY];
    EXPECT_EQ(kToken_WriteNodeHash(node.path.c_str(), "not a hash"), kERROR_PARAMETER);
    // The hash is checked before anything is written, so a refused call does not create the
    // settings file.
    EXPECT_FALSE(std::ifstream(node.path + "/NodeSettings.xml").good());

    // A stored value that is not in hash form is an error for the reader, not a node without a
    // token.
    node.Write("NodeSettings.xml", "<NodeSettings><OperatorTokenHash>plain-token</OperatorTokenHash></NodeSettings>");
    EXPECT_EQ(kToken_ReadNodeHash(node.path.c_str(), read, sizeof(read)), kERROR_FORMAT);

    node.Write("NodeSettings.xml", "<Other/>");
    EXPECT_EQ(kToken_WriteNodeHash(node.path.c_str(), HashOf("x").c_str()), kERROR_FORMAT);
    // A document with another root is refused and its file keeps its content.
    EXPECT_EQ(node.Read("NodeSettings.xml"), "<Other/>");

    node.Write("NodeSettings.xml", "<NodeSettings>");
    EXPECT_EQ(kToken_ReadNodeHash(node.path.c_str(), read, sizeof(read)), kERROR_FORMAT);
}

} // namespace
