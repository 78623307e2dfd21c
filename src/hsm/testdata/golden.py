# Expected values of the software HSM key, computed apart from the C++ code:
# Python's hmac for the key derivation and the per-message key, a pure-Python
# HChaCha20, and libsodium (through ctypes) for the AEADs.
import base64, ctypes, hashlib, hmac, struct

sodium = ctypes.CDLL("libsodium.so.23")
assert sodium.sodium_init() >= 0


def derive_key(key, n, label, context):
    out, i = b"", 1
    while len(out) < n:
        msg = struct.pack("<I", i) + label + b"\0" + context + struct.pack("<I", n)
        out += hmac.new(key, msg, hashlib.sha256).digest()
        i += 1
    return out[:n]


def rotl(v, c):
    return ((v << c) & 0xffffffff) | (v >> (32 - c))


def qr(x, a, b, c, d):
    x[a] = (x[a] + x[b]) & 0xffffffff; x[d] = rotl(x[d] ^ x[a], 16)
    x[c] = (x[c] + x[d]) & 0xffffffff; x[b] = rotl(x[b] ^ x[c], 12)
    x[a] = (x[a] + x[b]) & 0xffffffff; x[d] = rotl(x[d] ^ x[a], 8)
    x[c] = (x[c] + x[d]) & 0xffffffff; x[b] = rotl(x[b] ^ x[c], 7)


def hchacha20(key, inp):
    x = [0x61707865, 0x3320646e, 0x79622d32, 0x6b206574]
    x += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", inp))
    for _ in range(10):
        qr(x, 0, 4, 8, 12); qr(x, 1, 5, 9, 13); qr(x, 2, 6, 10, 14); qr(x, 3, 7, 11, 15)
        qr(x, 0, 5, 10, 15); qr(x, 1, 6, 11, 12); qr(x, 2, 7, 8, 13); qr(x, 3, 4, 9, 14)
    return struct.pack("<8I", *(x[0:4] + x[12:16]))


def seal(cipher, key, salt, nonce, pt):
    if cipher == "aes256":
        mk, fn = hmac.new(key, salt, hashlib.sha256).digest(), sodium.crypto_aead_aes256gcm_encrypt
    else:
        mk, fn = hchacha20(key, salt), sodium.crypto_aead_chacha20poly1305_ietf_encrypt
    out = ctypes.create_string_buffer(len(pt) + 16)
    n = ctypes.c_ulonglong()
    fn(out, ctypes.byref(n), pt, ctypes.c_ulonglong(len(pt)), None, ctypes.c_ulonglong(0), None,
       nonce, mk)
    return out.raw + salt + nonce


K = bytes(range(32))
print("text", "hsm:aes256:" + base64.b64encode(K).decode())
for ctx in [b"", b"node"]:
    seed = derive_key(K, 32, b"ostrel:api-key:1", ctx)
    print("k4", ctx, "k4:" + base64.urlsafe_b64encode(b"\xe0" + seed).decode().rstrip("="))
root = derive_key(K, 32, b"ostrel:root-key:1", b"")
salt, nonce = bytes(range(0x40, 0x50)), bytes(range(0x50, 0x5c))
for cipher in ["aes256", "chacha20"]:
    print("sealed", cipher, seal(cipher, root, salt, nonce, b"root key plaintext").hex())

# The network kinds' derivation constants and seeds: the blocks are SHA-256 of
# "ostrel:hsm:block:" and a word, cut; each seed is
# derive_key(K, 32, vendor label, API-key prefix + context).
for word, n in [("entrust", 16), ("thales", 16), ("fortanix", 32), ("fortanix-iv", 16)]:
    print("block", word, hashlib.sha256(b"ostrel:hsm:block:" + word.encode()).digest()[:n].hex())
prefix = b"ostrel:hsm:apikey"
for label, n in [(b"ostrel:hsm:entrust", 16), (b"ostrel:hsm:thales", 16),
                 (b"ostrel:hsm:fortanix", 32)]:
    k = bytes(range(0x80, 0x80 + n))
    for ctx in [b"", b"ostrel:internode", b"node-7"]:
        seed = derive_key(k, 32, label, prefix + ctx)
        print("seed", label.decode(), ctx.decode() or "-", seed.hex(),
              "k4:" + base64.urlsafe_b64encode(b"\xe0" + seed).decode().rstrip("="))
