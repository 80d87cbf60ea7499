// Plinth base runtime: operator tokens and their stored hashes (PBKDF2-HMAC-SHA256, OpenSSL).
#include <kApi/kToken.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pugixml.hpp>

#include <kApi/kApi.h>
#include <kApi/kNode.h>

#include "kFileIo.h"

namespace
{

// Part of the stored format: ParseHash rejects a text that starts with another scheme, so changing
// this disowns the hashes already stored.
const char* const SCHEME = "pbkdf2-sha256";
const size_t TOKEN_BYTES = 32;
// ParseHash demands exactly these salt and key sizes, so changing either one also makes existing
// hashes unreadable.
const size_t SALT_BYTES = 16;
const size_t KEY_BYTES = 32;
// A stored hash may name more rounds than new ones get, but not so many that one check stalls a
// server thread for minutes.
const unsigned long MAX_ROUNDS = 10000000;

// A character's position is its 6-bit value, from A as 0 to _ as 63, so the order must not change.
// The $ that separates the parts of a hash is not among them.
const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns 3 bytes into 4 characters, without padding. 32 bytes give 10 full groups and 2 bytes over,
// so 40 + 3 = 43 characters; 16 bytes give 22.
std::string Encode(const unsigned char* data, size_t size)
{
    std::string text;
    for (size_t i = 0; i < size; i += 3)
    {
        unsigned long block = static_cast<unsigned long>(data[i]) << 16;
        const size_t left = size - i;
        if (left > 1)
        {
            block |= static_cast<unsigned long>(data[i + 1]) << 8;
        }
        if (left > 2)
        {
            block |= data[i + 2];
        }
        // One byte left over needs 2 characters and two bytes need 3; the bits they do not fill
        // stay zero.
        const size_t chars = left >= 3 ? 4 : left + 1;
        for (size_t c = 0; c < chars; ++c)
        {
            text += ALPHABET[(block >> (18 - 6 * c)) & 0x3F];
        }
    }
    return text;
}

// False for a character outside the alphabet or a length no encoding of whole bytes has.
bool Decode(const std::string& text, std::string& bytes)
{
    if (text.size() % 4 == 1)
    {
        return false;
    }
    bytes.clear();
    unsigned long block = 0;
    int bits = 0;
    for (char c : text)
    {
        // strchr also finds the terminating zero of the alphabet, so a zero character has to be
        // ruled out first.
        const char* found = c != '\0' ? std::strchr(ALPHABET, c) : nullptr;
        if (found == nullptr)
        {
            return false;
        }
        block = (block << 6) | static_cast<unsigned long>(found - ALPHABET);
        bits += 6;
        // The count of pending bits runs 6, 12, 10, 8 over four characters and yields a byte at
        // each of the last three. Bits left at the end are dropped: 22 characters hold 132 bits,
        // which is 16 bytes and 4 bits over.
        if (bits >= 8)
        {
            bits -= 8;
            bytes += static_cast<char>((block >> bits) & 0xFF);
        }
    }
    return true;
}

// The salt and key are raw bytes that may contain zeros, so their length is size(), not strlen.
// The fields count only if ParseHash returned true.
struct StoredHash
{
    unsigned long rounds = 0;
    std::string salt;
    std::string key;
};

// Splits scheme$rounds$salt$key and checks every part; a null hash is simply not valid.
bool ParseHash(const char* hash, StoredHash& parsed)
{
    if (hash == nullptr)
    {
        return false;
    }
    std::string text = hash;
    std::string parts[4];
    size_t start = 0;
    for (int i = 0; i < 4; ++i)
    {
        // The last part takes the rest of the text, so a surplus $ lands in the key, where Decode
        // rejects it.
        size_t end = i < 3 ? text.find('$', start) : text.size();
        if (end == std::string::npos)
        {
            return false;
        }
        parts[i] = text.substr(start, end - start);
        start = end + 1;
    }
    // The digits-only test keeps out the signs and blanks that strtoul would accept, and 8 digits
    // at most keep the value from overflowing.
    if (parts[0] != SCHEME || parts[1].empty() || parts[1].size() > 8 ||
        parts[1].find_first_not_of("0123456789") != std::string::npos)
    {
        return false;
    }
    parsed.rounds = std::strtoul(parts[1].c_str(), nullptr, 10);
    // The exact key size matters beyond the format: kToken_Verify reads KEY_BYTES bytes from the
    // key without looking at its length.
    return parsed.rounds >= 1 && parsed.rounds <= MAX_ROUNDS && Decode(parts[2], parsed.salt) &&
           parsed.salt.size() == SALT_BYTES && Decode(parts[3], parsed.key) && parsed.key.size() == KEY_BYTES;
}

// The rounds fit an int because ParseHash caps them at MAX_ROUNDS.
bool Derive(const char* token, const std::string& salt, unsigned long rounds, unsigned char key[KEY_BYTES])
{
    return PKCS5_PBKDF2_HMAC(token, static_cast<int>(std::strlen(token)),
                             reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                             static_cast<int>(rounds), EVP_sha256(), static_cast<int>(KEY_BYTES), key) == 1;
}

// Copies the text with its terminator or writes nothing at all. A token of 43 characters needs a
// capacity of 44.
kStatus CopyOut(const std::string& text, kChar* out, kSize capacity)
{
    if (text.size() + 1 > capacity)
    {
        return kERROR_INCOMPLETE;
    }
    std::memcpy(out, text.c_str(), text.size() + 1);
    return kOK;
}

std::string SettingsPath(const kChar* nodeDir)
{
    return std::string(nodeDir) + "/" + kNODE_SETTINGS_FILE;
}

} // namespace

kFx(kStatus) kToken_New(kChar* token, kSize capacity)
{
    if (token == kNULL || capacity < kTOKEN_CAPACITY)
    {
        return kERROR_INCOMPLETE;
    }
    unsigned char bytes[TOKEN_BYTES];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1)
    {
        return kERROR;
    }
    kStatus status = CopyOut(Encode(bytes, sizeof(bytes)), token, capacity);
    // Wipes the raw bytes whether or not the copy succeeded. A plain memset of a buffer that is
    // about to go could be optimised away.
    OPENSSL_cleanse(bytes, sizeof(bytes));
    return status;
}

kFx(kStatus) kToken_Hash(const kChar* token, kChar* hash, kSize capacity)
{
    if (token == kNULL || *token == '\0')
    {
        return kERROR_PARAMETER;
    }
    if (hash == kNULL || capacity < kTOKEN_HASH_CAPACITY)
    {
        return kERROR_INCOMPLETE;
    }
    unsigned char salt[SALT_BYTES];
    unsigned char key[KEY_BYTES];
    // Each hash gets a fresh salt, so hashing one token twice gives different texts. They can be
    // checked with kToken_Verify but not compared as strings.
    if (RAND_bytes(salt, sizeof(salt)) != 1 ||
        !Derive(token, std::string(reinterpret_cast<char*>(salt), sizeof(salt)), kTOKEN_HASH_ROUNDS, key))
    {
        return kERROR;
    }
    // The rounds travel with the hash, so hashes made earlier still verify after
    // kTOKEN_HASH_ROUNDS changes.
    std::string text = std::string(SCHEME) + "$" + std::to_string(kTOKEN_HASH_ROUNDS) + "$" +
                       Encode(salt, sizeof(salt)) + "$" + Encode(key, sizeof(key));
    return CopyOut(text, hash, capacity);
}

kFx(kBool) kToken_Verify(const kChar* token, const kChar* hash)
{
    StoredHash stored;
    // A missing token, an unreadable hash and a wrong token all give the same kFALSE.
    if (token == kNULL || *token == '\0' || !ParseHash(hash, stored))
    {
        return kFALSE;
    }
    unsigned char key[KEY_BYTES];
    if (!Derive(token, stored.salt, stored.rounds, key))
    {
        return kFALSE;
    }
    // Takes the same time wherever the first difference lies, which memcmp does not promise.
    return CRYPTO_memcmp(key, stored.key.data(), KEY_BYTES) == 0 ? kTRUE : kFALSE;
}

kFx(void) kToken_Digest(const kChar* token, kTokenDigest* digest)
{
    // A null token gets the same digest as an empty one. The digest is a single unsalted SHA-256,
    // so equal tokens give equal digests, unlike kToken_Hash.
    const char* text = token != kNULL ? token : "";
    unsigned int size = 0;
    if (EVP_Digest(text, std::strlen(text), digest->bytes, &size, EVP_sha256(), nullptr) != 1)
    {
        // Never equal to a real digest kept earlier: the token is then not recognised.
        RAND_bytes(digest->bytes, sizeof(digest->bytes));
    }
}

kFx(kBool) kToken_DigestEqual(const kTokenDigest* a, const kTokenDigest* b)
{
    return CRYPTO_memcmp(a->bytes, b->bytes, sizeof(a->bytes)) == 0 ? kTRUE : kFALSE;
}

kFx(kStatus) kToken_ReadNodeHash(const kChar* nodeDir, kChar* hash, kSize capacity)
{
    const std::string path = SettingsPath(nodeDir);
    // A missing settings file is no error: the caller gets kOK and an empty text, as when the
    // element is missing.
    if (!kFile_Exists(path.c_str()))
    {
        return CopyOut("", hash, capacity);
    }
    pugi::xml_document doc;
    if (!doc.load_file(path.c_str()))
    {
        kLogf("kToken: %s is not a well-formed XML document", path.c_str());
        return kERROR_FORMAT;
    }
    // Asking a null pugixml node for a child gives a null node again, so a missing root also ends
    // up as no stored hash.
    pugi::xml_node element = doc.child("NodeSettings").child(kTOKEN_SETTINGS_ELEMENT);
    if (!element)
    {
        return CopyOut("", hash, capacity);
    }
    std::string text = element.text().get();
    StoredHash parsed;
    // An element that is present but empty or damaged is an error, so it is not mistaken for a
    // node without a hash.
    if (!ParseHash(text.c_str(), parsed))
    {
        kLogf("kToken: %s: element %s is not a token hash", path.c_str(), kTOKEN_SETTINGS_ELEMENT);
        return kERROR_FORMAT;
    }
    return CopyOut(text, hash, capacity);
}

kFx(kStatus) kToken_WriteNodeHash(const kChar* nodeDir, const kChar* hash)
{
    // Parsed just as a check, so that no text is stored that kToken_ReadNodeHash would later
    // refuse.
    StoredHash parsed;
    if (!ParseHash(hash, parsed))
    {
        return kERROR_PARAMETER;
    }
    const std::string path = SettingsPath(nodeDir);
    pugi::xml_document doc;
    if (kFile_Exists(path.c_str()))
    {
        // Comments, declaration and layout are kept: the file is the operator's, with its notes.
        if (!doc.load_file(path.c_str(), pugi::parse_full | pugi::parse_ws_pcdata))
        {
            return kERROR_FORMAT;
        }
    }
    pugi::xml_node root = doc.child("NodeSettings");
    if (!root)
    {
        // A document with a different root element is refused rather than extended. One without
        // any element, such as a file not yet there, gets a new root.
        if (doc.document_element())
        {
            return kERROR_FORMAT;
        }
        root = doc.append_child("NodeSettings");
    }
    pugi::xml_node element = root.child(kTOKEN_SETTINGS_ELEMENT);
    if (!element)
    {
        // The document is saved raw, without added indentation, so a new element brings its own
        // indent and line break.
        root.append_child(pugi::node_pcdata).set_value("  ");
        element = root.append_child(kTOKEN_SETTINGS_ELEMENT);
        root.append_child(pugi::node_pcdata).set_value("\n");
    }
    element.text().set(hash);
    // Collects the whole output in memory, so that the file is replaced in one call with the
    // complete text.
    struct Writer : pugi::xml_writer
    {
        std::string text;
        void write(const void* data, size_t size) override { text.append(static_cast<const char*>(data), size); }
    } writer;
    doc.save(writer, "", pugi::format_raw, pugi::encoding_utf8);
    return xkReplaceFile(path, writer.text.data(), writer.text.size());
}
