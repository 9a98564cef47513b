#include "snmp/src/usm/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace va::snmp::usm {

namespace {

struct Algorithms {
  OSSL_LIB_CTX* lib = nullptr;
  EVP_MD* md5 = nullptr;
  EVP_MD* sha1 = nullptr;
  EVP_MD* sha256 = nullptr;
  EVP_MAC* hmac = nullptr;
  EVP_CIPHER* des = nullptr;
  EVP_CIPHER* aes = nullptr;
};

// Built once and kept for the life of the process: the fetched algorithms are
// read-only and safe to share between threads.
const Algorithms& algorithms() {
  static const Algorithms a = [] {
    Algorithms r;
    // No clean-up of the library at exit: threads still running then
    // (detached ones, such as the probes' background thread) keep their
    // random generators in the library's per-thread slots, which that
    // clean-up would pull from under them and orphan.
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    r.lib = OSSL_LIB_CTX_new();
    if (!r.lib) return r;
    OSSL_PROVIDER_load(r.lib, "default");
    OSSL_PROVIDER_load(r.lib, "legacy");
    r.md5 = EVP_MD_fetch(r.lib, "MD5", nullptr);
    r.sha1 = EVP_MD_fetch(r.lib, "SHA1", nullptr);
    r.sha256 = EVP_MD_fetch(r.lib, "SHA256", nullptr);
    r.hmac = EVP_MAC_fetch(r.lib, "HMAC", nullptr);
    r.des = EVP_CIPHER_fetch(r.lib, "DES-CBC", nullptr);
    r.aes = EVP_CIPHER_fetch(r.lib, "AES-128-CFB", nullptr);
    return r;
  }();
  return a;
}

const EVP_MD* md(Digest d) {
  return d == Digest::MD5 ? algorithms().md5 : algorithms().sha1;
}

const char* md_name(Digest d) {
  return d == Digest::MD5 ? "MD5" : "SHA1";
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

std::expected<Octets, std::string> digest_parts(const EVP_MD* m, std::initializer_list<ByteView> parts) {
  if (!m) return std::unexpected(std::string("digest unavailable"));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> c(EVP_MD_CTX_new());
  if (!c || EVP_DigestInit_ex(c.get(), m, nullptr) != 1) return std::unexpected(std::string("digest failed"));
  for (auto p : parts) {
    if (EVP_DigestUpdate(c.get(), p.data(), p.size()) != 1)
      return std::unexpected(std::string("digest failed"));
  }
  Octets out(static_cast<std::size_t>(EVP_MD_get_size(m)));
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(c.get(), out.data(), &n) != 1) return std::unexpected(std::string("digest failed"));
  out.resize(n);
  return out;
}

std::expected<Octets, std::string> run_cipher(const EVP_CIPHER* cipher, bool encrypt, ByteView key,
                                              ByteView iv, ByteView in) {
  if (!cipher) {
    return std::unexpected(std::string(encrypt ? "encryption" : "decryption") + " cipher unavailable");
  }
  // One context per thread, set up afresh for every message.
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> c(EVP_CIPHER_CTX_new());
  if (!c || EVP_CipherInit_ex2(c.get(), cipher, key.data(), iv.data(), encrypt ? 1 : 0, nullptr) != 1) {
    return std::unexpected(std::string("cipher initialisation failed"));
  }
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  Octets out(in.size() + 16);
  int n = 0;
  int tail = 0;
  if (EVP_CipherUpdate(c.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(c.get(), out.data() + n, &tail) != 1) {
    return std::unexpected(std::string(encrypt ? "encryption failed" : "decryption error"));
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

struct KuCache {
  std::mutex mutex;
  std::map<std::pair<Digest, Octets>, Octets> entries;
};

// Enough for every pass phrase a busy agent uses; a burst of new ones clears
// it rather than letting it grow.
constexpr std::size_t kMaxCachedKeys = 256;

}  // namespace

std::size_t digest_size(Digest d) {
  return d == Digest::MD5 ? 16 : 20;
}

bool crypto_available() {
  const auto& a = algorithms();
  return a.md5 && a.sha1 && a.sha256 && a.hmac && a.des && a.aes;
}

std::expected<Octets, std::string> password_to_key(Digest d, std::string_view password) {
  if (password.empty()) return std::unexpected(std::string("empty pass phrase"));
  constexpr std::size_t kStretched = 1048576;
  // The pass phrase repeated over the whole length, digested in one call.
  Octets buffer(kStretched);
  for (std::size_t i = 0; i < kStretched;) {
    const std::size_t n = std::min(password.size(), kStretched - i);
    std::copy_n(password.data(), n, buffer.data() + i);
    i += n;
  }
  return digest_parts(md(d), {ByteView(buffer)});
}

std::expected<Octets, std::string> localize_key(Digest d, ByteView ku, ByteView engine_id) {
  return digest_parts(md(d), {ku, engine_id, ku});
}

std::expected<Octets, std::string> localized_key(Digest d, std::string_view password, ByteView engine_id) {
  if (password.empty()) return std::unexpected(std::string("empty pass phrase"));
  static KuCache cache;
  auto fingerprint = digest_parts(
      algorithms().sha256, {ByteView(reinterpret_cast<const uint8_t*>(password.data()), password.size())});
  if (!fingerprint) return std::unexpected(fingerprint.error());
  auto cache_key = std::make_pair(d, std::move(*fingerprint));
  Octets ku;
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(cache_key);
    if (it != cache.entries.end()) ku = it->second;
  }
  if (ku.empty()) {
    auto made = password_to_key(d, password);
    if (!made) return std::unexpected(made.error());
    ku = std::move(*made);
    std::lock_guard lock(cache.mutex);
    if (cache.entries.size() >= kMaxCachedKeys) cache.entries.clear();
    cache.entries.emplace(std::move(cache_key), ku);
  }
  return localize_key(d, ku, engine_id);
}

namespace {

// A MAC context keyed once and restarted for every message under that key:
// making a context and naming its digest fetches the digest again each time,
// which costs more than the MAC of a whole message. Each thread keeps a few,
// for the few keys a walk or a poll uses at once.
struct KeyedMac {
  Digest digest = Digest::MD5;
  Octets key;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx;
};

constexpr std::size_t kKeyedMacs = 8;

struct KeyedMacs {
  std::array<KeyedMac, kKeyedMacs> slots;
  std::size_t next = 0;  // the slot a new key takes, in turn
  ~KeyedMacs() {
    for (auto& s : slots) OPENSSL_cleanse(s.key.data(), s.key.size());
  }
};

// The context for `key`, ready for a new message; nullptr when OpenSSL fails.
EVP_MAC_CTX* keyed_mac(Digest d, ByteView key) {
  thread_local KeyedMacs macs;
  for (auto& s : macs.slots) {
    if (s.ctx && s.digest == d && std::equal(s.key.begin(), s.key.end(), key.begin(), key.end())) {
      // No key: the context starts again with the key it has.
      return EVP_MAC_init(s.ctx.get(), nullptr, 0, nullptr) == 1 ? s.ctx.get() : nullptr;
    }
  }
  auto& s = macs.slots[macs.next];
  macs.next = (macs.next + 1) % kKeyedMacs;
  OPENSSL_cleanse(s.key.data(), s.key.size());
  s.key.clear();
  if (!s.ctx) s.ctx.reset(EVP_MAC_CTX_new(algorithms().hmac));
  if (!s.ctx) return nullptr;
  char name[8];
  std::string_view n = md_name(d);
  std::copy(n.begin(), n.end(), name);
  name[n.size()] = '\0';
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, name, 0), OSSL_PARAM_END};
  if (EVP_MAC_init(s.ctx.get(), key.data(), key.size(), params) != 1) {
    s.ctx.reset();
    return nullptr;
  }
  s.digest = d;
  s.key.assign(key.begin(), key.end());
  return s.ctx.get();
}

}  // namespace

std::expected<std::array<uint8_t, kMacSize>, std::string> hmac96(Digest d, ByteView key, ByteView data) {
  const auto& a = algorithms();
  if (!a.hmac) return std::unexpected(std::string("HMAC unavailable"));
  EVP_MAC_CTX* c = keyed_mac(d, key);
  if (!c) return std::unexpected(std::string("HMAC failed"));
  std::array<uint8_t, 64> full{};
  std::size_t len = 0;
  if (EVP_MAC_update(c, data.data(), data.size()) != 1 ||
      EVP_MAC_final(c, full.data(), &len, full.size()) != 1 || len < kMacSize) {
    return std::unexpected(std::string("HMAC failed"));
  }
  std::array<uint8_t, kMacSize> out{};
  std::copy_n(full.begin(), kMacSize, out.begin());
  return out;
}

std::expected<Octets, std::string> des_encrypt(ByteView priv_key, ByteView salt, ByteView plaintext) {
  if (priv_key.size() < 16 || salt.size() != 8) return std::unexpected(std::string("bad DES key or salt"));
  uint8_t iv[8];
  for (int i = 0; i < 8; ++i) iv[i] = salt[i] ^ priv_key[8 + i];
  Octets padded(plaintext.begin(), plaintext.end());
  padded.resize((padded.size() + 7) / 8 * 8, 0);
  return run_cipher(algorithms().des, true, priv_key.first(8), ByteView(iv, 8), padded);
}

std::expected<Octets, std::string> des_decrypt(ByteView priv_key, ByteView salt, ByteView ciphertext) {
  if (priv_key.size() < 16 || salt.size() != 8 || ciphertext.size() % 8 != 0) {
    return std::unexpected(std::string("decryption error"));
  }
  uint8_t iv[8];
  for (int i = 0; i < 8; ++i) iv[i] = salt[i] ^ priv_key[8 + i];
  return run_cipher(algorithms().des, false, priv_key.first(8), ByteView(iv, 8), ciphertext);
}

std::expected<Octets, std::string> aes_encrypt(ByteView priv_key, ByteView iv, ByteView plaintext) {
  if (priv_key.size() < 16 || iv.size() != 16) return std::unexpected(std::string("bad AES key or IV"));
  return run_cipher(algorithms().aes, true, priv_key.first(16), iv, plaintext);
}

std::expected<Octets, std::string> aes_decrypt(ByteView priv_key, ByteView iv, ByteView ciphertext) {
  if (priv_key.size() < 16 || iv.size() != 16) return std::unexpected(std::string("decryption error"));
  return run_cipher(algorithms().aes, false, priv_key.first(16), iv, ciphertext);
}

bool random_fill(std::span<uint8_t> out) {
  const auto& a = algorithms();
  return a.lib && RAND_bytes_ex(a.lib, out.data(), out.size(), 0) == 1;
}

}  // namespace va::snmp::usm
