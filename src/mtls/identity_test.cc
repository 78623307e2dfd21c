/*
 * Pins down the observable behaviour of Identity, IdentityError and the null overloads of
 * PeerIdentity. One fixture, an identity whose bytes count up from zero, runs through the text,
 * binary and printed forms and back, and also serves as the starting value or the input that the
 * error tables damage. The error tables compare whole messages and check that a failed parse
 * leaves the target as it was. The remaining tests use identities as map keys and look for an
 * IdentityError payload along a chain of wrapped errors.
 */
#include "mtls/identity.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_map>

#include "base/base64.h"

namespace ostrel::mtls {
namespace {

// The bytes are 0, 1, 2 up to 31. They all differ, so a swapped, shifted or dropped byte changes
// the encoded form.
Identity counting() {
  Identity id;
  for (size_t i = 0; i < id.hash.size(); ++i) id.hash[i] = static_cast<uint8_t>(i);
  return id;
}

// 32 bytes are 256 bits, and 43 base64url characters carry 258, so the text is 3 + 43 = 46
// characters long.
constexpr char kCountingText[] = "h1:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// 'A' stands for six zero bits, so 43 of them decode to the all-zero hash.
const std::string kZeroText = "h1:" + std::string(43, 'A');

TEST(Identity, Forms) {
  Identity id = counting();
  EXPECT_EQ(id.MarshalText(), kCountingText);
  EXPECT_EQ(id.String(), kCountingText);
  EXPECT_EQ(fmt::format("{}", id), kCountingText);
  base::Bytes bin = id.MarshalBinary();
  ASSERT_EQ(bin.size(), 35u);
  EXPECT_EQ(base::AsString(std::span(bin).first(3)), "h1:");
  EXPECT_TRUE(std::equal(id.hash.begin(), id.hash.end(), bin.begin() + 3));

  Identity back;
  // A base::Error tests true when it holds a failure, so success is ASSERT_FALSE here, while a
  // Result such as parsed below tests true on success.
  ASSERT_FALSE(back.UnmarshalText(kCountingText));
  EXPECT_EQ(back, id);
  Identity from_bin;
  ASSERT_FALSE(from_bin.UnmarshalBinary(bin));
  EXPECT_EQ(from_bin, id);
  auto parsed = ParseIdentity(kCountingText);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, id);
}

// The zero identity has two texts, the empty one that String prints and the full one that
// MarshalText writes. Both must parse back to zero.
TEST(Identity, ZeroPrintsEmptyButMarshals) {
  Identity zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_FALSE(counting().IsZero());
  EXPECT_EQ(zero.String(), "");
  EXPECT_EQ(zero.MarshalText(), kZeroText);
  auto parsed = ParseIdentity(kZeroText);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->IsZero());
  auto empty = ParseIdentity("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->IsZero());
}

TEST(Identity, DecoderIgnoresSpareBits) {
  // The last of 43 characters carries two bits beyond the 32 bytes.
  auto id = ParseIdentity("h1:" + std::string(42, 'A') + "D");
  // 'D' has the value 3, binary 000011. Its upper four bits finish the last byte and are zero;
  // only the two spare bits are set. Different texts can therefore name the same identity, so
  // compare parsed values and not texts.
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_TRUE(id->IsZero());
}

TEST(Identity, TextErrors) {
  const std::string bad_char = "h1:" + std::string(42, 'A') + "+";
  // '+' belongs to the standard base64 alphabet, not the URL one. Taking the expected message from
  // the decoder itself checks that UnmarshalText passes it on unaltered, whatever its wording.
  const std::string decoder_error = base::DecodeBase64URL(bad_char.substr(3)).error().Message();
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "mtls: invalid identity"},
      {"h1", "mtls: invalid identity"},
      {"h2:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "mtls: invalid identity"},
      {"H1:AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", "mtls: invalid identity"},
      {"h1:", "mtls: invalid identity length 0"},
      {"h1:" + std::string(42, 'A'), "mtls: invalid identity length 31"},
      // Refused from the length alone: the bad characters are never decoded.
      {"h1:" + std::string(43, '*') + "A", "mtls: invalid identity length 33"},
      {"h1:" + std::string(45, 'A'), "mtls: invalid identity length 33"},
      {bad_char, decoder_error},
  };
  // The length in a message counts decoded bytes, rounded down: 42 characters are 252 bits, so 31
  // bytes, while 44 and 45 characters both give 33.
  for (const Case& c : cases) {
    // Starting from a nonzero value makes a partial write or a reset to zero visible after the
    // failed parse.
    Identity id = counting();
    base::Error err = id.UnmarshalText(c.text);
    EXPECT_EQ(err.Message(), c.message) << c.text;
    EXPECT_EQ(id, counting()) << "changed by a failed parse of " << c.text;
  }
  EXPECT_FALSE(decoder_error.empty());
  EXPECT_EQ(ParseIdentity("h1:").error().Message(), "mtls: invalid identity length 0");
}

TEST(Identity, BinaryErrors) {
  base::Bytes good = counting().MarshalBinary();
  // Cuts the good form short or pads it with sevens. The reported length leaves out the three tag
  // bytes, so a size of 34 gives 31 and 36 gives 33.
  auto with = [&](size_t size) {
    base::Bytes b = good;
    b.resize(size, 7);
    return b;
  };
  base::Bytes wrong_tag = good;
  wrong_tag[1] = '2';
  struct Case {
    base::Bytes data;
    std::string message;
  } cases[] = {
      {{}, "mtls: invalid identity"},
      {with(2), "mtls: invalid identity"},
      {wrong_tag, "mtls: invalid identity"},
      {with(3), "mtls: invalid identity length 0"},
      {with(34), "mtls: invalid identity length 31"},
      {with(36), "mtls: invalid identity length 33"},
  };
  for (const Case& c : cases) {
    Identity id;
    EXPECT_EQ(id.UnmarshalBinary(c.data).Message(), c.message) << c.data.size();
    EXPECT_TRUE(id.IsZero());
  }
}

TEST(Identity, MapKeys) {
  Identity a = counting();
  Identity b = a;
  // The two keys differ only in the last byte, which std::hash does not read, so they collide and
  // the unordered map has to tell them apart with ==. The ordering is also decided by that byte,
  // 31 against 255.
  b.hash[31] = 0xff;
  std::unordered_map<Identity, int> hashed{{a, 1}, {b, 2}};
  std::map<Identity, int> ordered{{a, 1}, {b, 2}};
  EXPECT_EQ(hashed.at(a), 1);
  EXPECT_EQ(hashed.at(b), 2);
  EXPECT_EQ(ordered.size(), 2u);
  EXPECT_NE(a, b);
  EXPECT_LT(a, b);
}

TEST(IdentityError, Messages) {
  Identity peer = counting();
  Identity expected;
  expected.hash.fill(0xff);
  EXPECT_EQ(IdentityError().Error(), "mtls: no certificate provided by peer");
  // A missing certificate decides the message even when an identity was expected.
  EXPECT_EQ(IdentityError(Identity(), expected).Error(), "mtls: no certificate provided by peer");
  EXPECT_EQ(IdentityError(peer).Error(),
            std::string("mtls: peer identity ") + kCountingText + " doesn't match");
  EXPECT_EQ(IdentityError(peer, expected).Error(), std::string("mtls: peer identity ") +
                                                       kCountingText + " doesn't match " +
                                                       expected.MarshalText());
}

TEST(IdentityError, FoundInChain) {
  Identity peer = counting();
  base::Error inner = IdentityError(peer).ToError();
  // Wrapf keeps inner in the chain, so its payload can be found from outer. Errorf, in the last
  // check, copies only the text and the payload is lost.
  base::Error outer = base::Wrapf(inner, "tls: failed to verify certificate: {}", inner);
  const IdentityError* found = outer.As<IdentityError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->peer_identity, peer);
  EXPECT_TRUE(found->identity.IsZero());
  EXPECT_TRUE(base::Is(outer, IdentityError(peer).ToError()));
  EXPECT_FALSE(base::Is(outer, IdentityError().ToError()));
  EXPECT_EQ(base::Errorf("{}", inner).As<IdentityError>(), nullptr);
}

TEST(PeerIdentity, NoConnectionOrCertificate) {
  // The casts choose the overload; a bare nullptr would fit both and not compile.
  for (auto r : {PeerIdentity(static_cast<const SSL*>(nullptr)),
                 PeerIdentity(static_cast<const X509*>(nullptr))}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "mtls: no certificate provided by peer");
    const IdentityError* e = r.error().As<IdentityError>();
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(e->peer_identity.IsZero());
    EXPECT_TRUE(e->identity.IsZero());
  }
}

}  // namespace
}  // namespace ostrel::mtls
