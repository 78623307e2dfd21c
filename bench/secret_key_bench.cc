// Encrypt and Decrypt of secret keys beside the floor: OpenSSL's AES-256-GCM
// and ChaCha20-Poly1305 with one fixed key, no per-message derivation, no
// randomness and a preallocated buffer. The ratio lines at the end give the
// share of the floor's throughput that Encrypt and Decrypt reach. Run with
// --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true on a
// busy machine: the ratios then come from the medians.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "internal/crypto/random.h"
#include "key/secret_key.h"

namespace {

using ostrel::key::SecretKey;
using ostrel::key::SecretKeyType;

// These 17 bytes of associated data go into both our calls and the raw OpenSSL ones, so each side
// authenticates the same extra input.
const std::vector<uint8_t> kAD = {'e', 'n', 'c', 'l', 'a', 'v', 'e', '/', 'e',
                                  '1', '/', 'k', 'e', 'y', '/', 'k', '1'};

// The first benchmark argument picks the cipher: 1 is AES256, anything else ChaCha20. sizes
// registers only 1 and 2, and PrintRatios labels them the same way.
SecretKeyType cipherOf(const benchmark::State& state) {
  return state.range(0) == 1 ? SecretKeyType::AES256 : SecretKeyType::ChaCha20;
}

SecretKey newKey(SecretKeyType t) { return *ostrel::key::GenerateSecretKey(t); }

// Key and plaintext are made before the loop, so only Encrypt is timed. Its result is a new object
// in each pass, so creating and destroying it is part of the measured cost.
void BM_Encrypt(benchmark::State& state) {
  const SecretKey k = newKey(cipherOf(state));
  const std::vector<uint8_t> pt(state.range(1), 'p');
  for (auto _ : state) {
    auto ct = k.Encrypt(pt, kAD);
    benchmark::DoNotOptimize(ct->data());
  }
  // Counts plaintext bytes only, as the raw benchmarks do; counting the longer ciphertext would
  // skew the comparison, most of all at 32 bytes.
  state.SetBytesProcessed(state.iterations() * state.range(1));
}

// One ciphertext is made up front and opened again in every pass, so no encryption falls into the
// timed loop.
void BM_Decrypt(benchmark::State& state) {
  const SecretKey k = newKey(cipherOf(state));
  const std::vector<uint8_t> pt(state.range(1), 'p');
  const auto ct = *k.Encrypt(pt, kAD);
  for (auto _ : state) {
    auto out = k.Decrypt(ct, kAD);
    benchmark::DoNotOptimize(out->data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(1));
}

// Each cipher is fetched once and kept until the process ends. Fetching inside a benchmark would
// add a provider lookup to what should be the floor.
const EVP_CIPHER* rawCipher(SecretKeyType t) {
  static EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return t == SecretKeyType::AES256 ? aes : chacha;
}

void BM_RawSeal(benchmark::State& state) {
  uint8_t key[32], nonce[12] = {};
  RAND_bytes(key, sizeof key);
  const size_t n = state.range(1);
  std::vector<uint8_t> pt(n, 'p'), out(n + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Sets cipher and key without a nonce. The key setup is thus paid once, outside the loop.
  EVP_EncryptInit_ex2(ctx, rawCipher(cipherOf(state)), key, nullptr, nullptr);
  int len = 0;
  for (auto _ : state) {
    nonce[0]++;
    // Null cipher and key keep those set before the loop; only the nonce changes, which starts a
    // new message on the same context.
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
    // A null output pointer marks the input as associated data, which must go in before any
    // plaintext.
    EVP_EncryptUpdate(ctx, nullptr, &len, kAD.data(), kAD.size());
    EVP_EncryptUpdate(ctx, out.data(), &len, pt.data(), n);
    // Final writes no ciphertext for these ciphers but completes the tag, so the tag can be read
    // only after it. The tag fills the 16 bytes behind the n bytes of ciphertext, hence the size
    // of out.
    EVP_EncryptFinal_ex(ctx, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * n);
}

// Seals one message outside the timing, then opens it in each pass with the same key and nonce; a
// changed nonce would make the tag check fail.
void BM_RawOpen(benchmark::State& state) {
  uint8_t key[32], nonce[12] = {};
  RAND_bytes(key, sizeof key);
  const size_t n = state.range(1);
  std::vector<uint8_t> pt(n, 'p'), sealed(n + 16), out(n);
  const EVP_CIPHER* cipher = rawCipher(cipherOf(state));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex2(ctx, cipher, key, nonce, nullptr);
  EVP_EncryptUpdate(ctx, nullptr, &len, kAD.data(), kAD.size());
  EVP_EncryptUpdate(ctx, sealed.data(), &len, pt.data(), n);
  EVP_EncryptFinal_ex(ctx, sealed.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + n);
  EVP_CIPHER_CTX_free(ctx);

  ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex2(ctx, cipher, key, nullptr, nullptr);
  for (auto _ : state) {
    EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr);
    EVP_DecryptUpdate(ctx, nullptr, &len, kAD.data(), kAD.size());
    EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), n);
    // The expected tag must be set before Final, which compares it with the computed one and
    // returns 1 only on a match.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + n);
    if (EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1) state.SkipWithError("tag");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(state.iterations() * n);
}

// The 28 random bytes that every Encrypt draws, from the sources at hand:
// Encrypt's (bytes drawn ahead per thread), OpenSSL's public and private
// generators, the kernel's.
template <int (*read)(uint8_t*, size_t)>
void BM_Random28(benchmark::State& state) {
  // Each reader passed as the template argument must return 1 on success, as OpenSSL's generators
  // do; the wrappers below adapt the others to that.
  uint8_t buf[28];
  for (auto _ : state) {
    if (read(buf, sizeof buf) != 1) state.SkipWithError("random");
    benchmark::DoNotOptimize(buf);
  }
}
// ReadPublicRandom yields a value that tests true on failure, so the result is turned round.
int readPublic(uint8_t* b, size_t n) {
  return ostrel::internal::crypto::ReadPublicRandom(std::span(b, n)) ? 0 : 1;
}
int randBytes(uint8_t* b, size_t n) { return RAND_bytes(b, static_cast<int>(n)); }
int randPrivBytes(uint8_t* b, size_t n) { return RAND_priv_bytes(b, static_cast<int>(n)); }
// getrandom returns the number of bytes read, or -1. Comparing with n makes a short read count as
// failure too; the cast keeps the comparison signed.
int getRandom(uint8_t* b, size_t n) { return getrandom(b, n, 0) == static_cast<ssize_t>(n); }
BENCHMARK(BM_Random28<readPublic>)->Name("BM_Random28/ReadPublicRandom");
BENCHMARK(BM_Random28<randBytes>)->Name("BM_Random28/RAND_bytes");
BENCHMARK(BM_Random28<randPrivBytes>)->Name("BM_Random28/RAND_priv_bytes");
BENCHMARK(BM_Random28<getRandom>)->Name("BM_Random28/getrandom");

// Registers six runs per benchmark. The argument names become part of the run name, as in
// BM_Encrypt/cipher:1/bytes:1024, and PrintRatios rebuilds that text, so names and values must
// change in both places.
void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"cipher", "bytes"});
  for (int cipher : {1, 2})
    for (int n : {32, 1024, 65536}) b->Args({cipher, n});
}
BENCHMARK(BM_Encrypt)->Apply(sizes);
BENCHMARK(BM_RawSeal)->Apply(sizes);
BENCHMARK(BM_Decrypt)->Apply(sizes);
BENCHMARK(BM_RawOpen)->Apply(sizes);

// Keeps the times per iteration of every run for the ratio lines.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      // Repetitions also yield aggregate rows such as mean and median; these are skipped because
      // the ratios are computed from the single runs.
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      ns_[r.benchmark_name()].push_back(r.GetAdjustedRealTime());
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Ratios of the medians of repeated runs, and of the fastest runs.
  void PrintRatios() {
    std::printf(
        "\nthroughput relative to the floor (fixed key, no derivation), median (fastest):\n");
    for (const char* op : {"Encrypt", "Decrypt"}) {
      // The std::string makes this a comparison of text; two char pointers would be compared by
      // address.
      const std::string raw = op == std::string("Encrypt") ? "BM_RawSeal" : "BM_RawOpen";
      for (int cipher : {1, 2}) {
        for (int n : {32, 1024, 65536}) {
          const std::string args =
              "/cipher:" + std::to_string(cipher) + "/bytes:" + std::to_string(n);
          auto ours = ns_.find(std::string("BM_") + op + args);
          auto floor = ns_.find(raw + args);
          // A pair is left out when either side was filtered away or failed.
          if (ours == ns_.end() || floor == ns_.end()) continue;
          const double o = median(ours->second), f = median(floor->second);
          // Both sides process the same bytes, so throughput is the inverse of time and the share
          // is floor over ours: 150 ns against 200 ns prints 75.0%.
          std::printf("  %s %-8s %6d B: %5.1f%% (%5.1f%%)  (%.0f ns vs %.0f ns)\n", op,
                      cipher == 1 ? "AES256" : "ChaCha20", n, 100.0 * f / o,
                      100.0 * fastest(floor->second) / fastest(ours->second), o, f);
        }
      }
    }
  }

 private:
  // Sorts the stored vector in place, so PrintRatios can't be const. An even count averages the
  // middle two: 4, 1, 3, 2 gives 2.5. The vector is never empty, since ReportRuns creates an entry
  // only to push a time.
  static double median(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
  }
  static double fastest(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
  }

  // Keyed by full run name, with one time per repetition.
  std::map<std::string, std::vector<double>> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv; whatever remains ends the program before a
  // benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
