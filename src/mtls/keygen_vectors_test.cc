// Keys derived from their text forms against keys derived by independent
// implementations (testdata/keygen_vectors.txt) and RFC 8032.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "mtls/private_key.h"

namespace ostrel::mtls {
namespace {

using base::Bytes;

// Reads two digits per byte; an odd digit at the end is ignored.
Bytes unhex(std::string_view s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
  return b;
}

Bytes cat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Bytes sha256(std::span<const uint8_t> data) {
  Bytes out(32);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Recomputes an identity from SubjectPublicKeyInfo bytes the test builds itself, so the result
// does not depend on the code being tested.
Identity identityOf(const Bytes& spki) {
  Identity id;
  Bytes h = sha256(spki);
  std::copy(h.begin(), h.end(), id.hash.begin());
  return id;
}

// The first call reports the length, the second fills the buffer.
Bytes rawPublic(EVP_PKEY* key) {
  size_t len = 0;
  EVP_PKEY_get_raw_public_key(key, nullptr, &len);
  Bytes pub(len);
  EVP_PKEY_get_raw_public_key(key, pub.data(), &len);
  return pub;
}

Bytes ecPoint(EVP_PKEY* key) {
  // Room for the largest uncompressed point, P-521: a format byte and two coordinates of 66 bytes.
  // Smaller curves are trimmed to the reported length, such as 65 bytes for P-256.
  Bytes pub(1 + 2 * 66);
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &len);
  pub.resize(len);
  return pub;
}

// One line of the vector file, with input and output in hex. For the EC kinds size is the length
// of one coordinate, for the others that of the whole public key. The output is the public key, or
// its SHA-256 digest for ML-DSA.
struct Vector {
  std::string kind;
  Bytes input;
  size_t size;
  Bytes output;
};

std::vector<Vector> readVectors() {
  const char* dir = std::getenv("OSTREL_TESTDATA");
  std::string path = std::string(dir ? dir : "testdata") + "/keygen_vectors.txt";
  std::ifstream in(path);
  // A fatal ASSERT cannot be used in a function that returns a value. With a missing file the loop
  // reads nothing, and the caller's count check stops the test.
  EXPECT_TRUE(in) << path;
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Vector v;
    std::string input, output;
    fields >> v.kind >> input >> v.size >> output;
    v.input = unhex(input);
    v.output = unhex(output);
    out.push_back(std::move(v));
  }
  return out;
}

// The fixed DER before the key bytes of each kind's SubjectPublicKeyInfo.
struct KindForm {
  const char* kind;
  const char* tag;
  uint8_t id;  // ML-DSA parameter-set byte
  const char* spki_prefix;
};
// DER lengths are part of a prefix, so each one fits a single key size and cannot be shared
// between curves or parameter sets.
constexpr KindForm kForms[] = {
    {"ML-DSA-44", "k4:", 0xe0, "30820532300b06096086480165030403110382052100"},
    {"ML-DSA-65", "k4:", 0xe8, "308207b2300b0609608648016503040312038207a100"},
    {"ML-DSA-87", "k4:", 0xf0, "30820a32300b060960864801650304031303820a2100"},
    {"P-256", "k2:", 0, "3059301306072a8648ce3d020106082a8648ce3d030107034200"},
    {"P-384", "k2:", 0, "3076301006072a8648ce3d020106052b81040022036200"},
    {"P-521", "k2:", 0, "30819b301006072a8648ce3d020106052b8104002303818600"},
    {"Ed25519", "k1:", 0, "302a300506032b6570032100"},
};

TEST(KeygenVectors, MatchIndependentImplementations) {
  std::vector<Vector> vectors = readVectors();
  // Without the exact count, an empty or shortened file would pass with few or no keys checked.
  ASSERT_EQ(vectors.size(), 28u);
  for (const Vector& v : vectors) {
    const KindForm* form = nullptr;
    for (const KindForm& f : kForms)
      if (v.kind == f.kind) form = &f;
    ASSERT_NE(form, nullptr) << v.kind;
    // ML-DSA payloads put the parameter-set byte before the seed. An id of 0 marks the kinds whose
    // payload is the input alone.
    Bytes payload = form->id ? cat({form->id}, v.input) : v.input;
    std::string text = form->tag + base::EncodeBase64URL(payload);
    auto key = ParsePrivateKey(text);
    ASSERT_TRUE(key) << v.kind << ": " << key.error().Message();

    Bytes pub =
        form->tag == std::string_view("k2:") ? ecPoint(key->Private()) : rawPublic(key->Private());
    // An EC point is the format byte and two coordinates, so a size of 32 means 65 bytes.
    ASSERT_EQ(pub.size(), form->tag == std::string_view("k2:") ? 1 + 2 * v.size : v.size) << v.kind;
    if (form->id) {
      EXPECT_EQ(sha256(pub), v.output) << v.kind << " seed " << base::EncodeBase64URL(v.input);
    } else {
      EXPECT_EQ(pub, v.output) << v.kind << " input " << base::EncodeBase64URL(v.input);
    }
    // The fixed prefix followed by the public key is the full SubjectPublicKeyInfo, whose digest
    // must equal the identity the key reports.
    EXPECT_EQ(key->Identity(), identityOf(cat(unhex(form->spki_prefix), pub))) << v.kind;
    // Writing the key out again must give the very text it was parsed from.
    EXPECT_EQ(key->MarshalText().value(), text);
  }
}

TEST(KeygenVectors, Ed25519RFC8032Test1) {
  const Bytes seed = unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  const Bytes pub = unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const Bytes sig = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bac"
      "c61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  auto key = ParsePrivateKey("k1:" + base::EncodeBase64URL(seed));
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(rawPublic(key->Private()), pub);
  EXPECT_EQ(key->Identity(), identityOf(cat(unhex("302a300506032b6570032100"), pub)));
  // Ed25519 signing is deterministic, so the signature over the empty message can be compared byte
  // for byte with the published one.
  auto signature = key->Sign({}, {});
  ASSERT_TRUE(signature) << signature.error().Message();
  EXPECT_EQ(*signature, sig);
}

}  // namespace
}  // namespace ostrel::mtls
