// Plinth base runtime: operator tokens, the secret that lets a client change a node. The node keeps
// only a salted, stretched hash of its token in its settings file.
#pragma once

#include <kApi/kApiDef.h>

kBEGIN_C

// Characters of a token kToken_New makes (32 random bytes, unpadded base64url), with its zero.
#define kTOKEN_CAPACITY 64
// Characters of a stored hash, with its zero.
#define kTOKEN_HASH_CAPACITY 160
// PBKDF2-HMAC-SHA256 rounds of a new hash; a stored hash names its own.
#define kTOKEN_HASH_ROUNDS 20000
// Settings element that holds the hash.
#define kTOKEN_SETTINGS_ELEMENT "OperatorTokenHash"

// SHA-256 of a token: what a server that verified a token once keeps to know it again cheaply.
typedef struct kTokenDigest
{
    k8u bytes[32];
} kTokenDigest;

// A new random token. kERROR_INCOMPLETE when capacity is below kTOKEN_CAPACITY, kERROR when the
// system's random source fails.
kFx(kStatus) kToken_New(kChar* token, kSize capacity);
// The stored form of token, "pbkdf2-sha256$<rounds>$<salt>$<key>" (base64url, 16-byte salt,
// 32-byte key). kERROR_PARAMETER for an empty token, kERROR_INCOMPLETE when capacity is below
// kTOKEN_HASH_CAPACITY, kERROR when the random source or the hash fails.
kFx(kStatus) kToken_Hash(const kChar* token, kChar* hash, kSize capacity);
// kTRUE when token is the one hash was made from (compared in constant time); kFALSE for another
// token, an empty one or a hash that is not of the form kToken_Hash makes.
kFx(kBool) kToken_Verify(const kChar* token, const kChar* hash);
// SHA-256 of the token's text; never fails.
kFx(void) kToken_Digest(const kChar* token, kTokenDigest* digest);
// kTRUE when both digests are equal, compared in constant time.
kFx(kBool) kToken_DigestEqual(const kTokenDigest* a, const kTokenDigest* b);

// The hash in the settings file of the node folder nodeDir, "" when the file or the element is
// absent. kERROR_FORMAT when the file does not parse or the hash is not of kToken_Hash's form,
// kERROR_INCOMPLETE when it does not fit capacity.
kFx(kStatus) kToken_ReadNodeHash(const kChar* nodeDir, kChar* hash, kSize capacity);
// Writes hash into the settings file of nodeDir (created when absent), keeping everything else
// in it, comments included; the file is replaced whole and durably. kERROR_PARAMETER for a hash
// not of kToken_Hash's form, kERROR_FORMAT when the file does not parse or has another root,
// kERROR_OS when it cannot be written.
kFx(kStatus) kToken_WriteNodeHash(const kChar* nodeDir, const kChar* hash);

kEND_C
