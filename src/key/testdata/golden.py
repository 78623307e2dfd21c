# Golden ciphertexts: Python hmac + pure-Python HChaCha20 for the per-message key,
# libsodium (ctypes) for the AEADs.
import ctypes, hmac, hashlib, struct
s = ctypes.CDLL("libsodium.so.23"); assert s.sodium_init() >= 0
def rotl(v,c): return ((v<<c)&0xffffffff)|(v>>(32-c))
def qr(x,a,b,c,d):
    x[a]=(x[a]+x[b])&0xffffffff; x[d]=rotl(x[d]^x[a],16)
    x[c]=(x[c]+x[d])&0xffffffff; x[b]=rotl(x[b]^x[c],12)
    x[a]=(x[a]+x[b])&0xffffffff; x[d]=rotl(x[d]^x[a],8)
    x[c]=(x[c]+x[d])&0xffffffff; x[b]=rotl(x[b]^x[c],7)
def hchacha(k,n):
    x=[0x61707865,0x3320646e,0x79622d32,0x6b206574]+list(struct.unpack("<8I",k))+list(struct.unpack("<4I",n))
    for _ in range(10):
        qr(x,0,4,8,12);qr(x,1,5,9,13);qr(x,2,6,10,14);qr(x,3,7,11,15)
        qr(x,0,5,10,15);qr(x,1,6,11,12);qr(x,2,7,8,13);qr(x,3,4,9,14)
    return struct.pack("<8I",*(x[0:4]+x[12:16]))
K = bytes(range(32)); S = bytes(range(0xa0,0xb0)); N = bytes(range(0xb0,0xbc))
P = b"golden plaintext"; A = b"enclave/e1/key/k1"
def seal(fn, mk, p, a):
    out = ctypes.create_string_buffer(len(p)+16); ol = ctypes.c_ulonglong()
    fn(out, ctypes.byref(ol), p, ctypes.c_ulonglong(len(p)), a, ctypes.c_ulonglong(len(a)), None, N, mk)
    return out.raw
mk_aes = hmac.new(K, S, hashlib.sha256).digest()
mk_cha = hchacha(K, S)
print("mk_aes", mk_aes.hex()); print("mk_chacha", mk_cha.hex())
for name, fn, mk in [("aes", s.crypto_aead_aes256gcm_encrypt, mk_aes), ("chacha", s.crypto_aead_chacha20poly1305_ietf_encrypt, mk_cha)]:
    print(name, (seal(fn, mk, P, A) + S + N).hex())
    print(name+"_empty", (seal(fn, mk, b"", b"") + S + N).hex())
