/*
 * Lets a request that carries a key print once. claim hands the key to the first caller, who must
 * end it with finish or release, because repeats sleep in claim until one of the two wakes them.
 * One mutex guards the map of entries, the list of the same keys by age and the running byte
 * total, and the private helpers rely on their caller to hold it. Every insertion makes room
 * first, and expired keys are swept only when a claim looks one up.
 */
#include "printagent/app/idempotency.h"

#include <openssl/evp.h>

#include "printagent/base/error.h"

namespace printagent::app {

namespace {

// What an entry costs beyond its texts: the map and list nodes, the outcome.
constexpr std::size_t kEntryOverhead = 256;

}  // namespace

bool validIdempotencyKey(std::string_view key) {
  if (key.empty() || key.size() > 255) return false;
  for (const char c : key) {
    // Bytes of UTF-8 sequences fail whether char is signed or not: they are negative in the one
    // case and above 0x7E in the other.
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

std::string jobBodyHash(std::string_view route, std::string_view body) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, route.data(), route.size());
  // Marks where the route ends. Without it, route "/print" with body "/test{}" would hash like
  // route "/print/test" with body "{}".
  EVP_DigestUpdate(ctx, "\n", 1);
  EVP_DigestUpdate(ctx, body.data(), body.size());
  EVP_DigestFinal_ex(ctx, digest, &size);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += base::strformat("%02x", digest[i]);
  return hex;
}

IdempotencyStore::IdempotencyStore() : IdempotencyStore(Bounds{}) {}

IdempotencyStore::Claim IdempotencyStore::claim(const std::string& key, const std::string& bodyHash) {
  std::unique_lock lock(mu_);
  // Each wake starts over with a fresh lookup, since the entry may be gone: after a release, the
  // first waiter to get the lock finds no entry and prints, and the others wait on it.
  for (;;) {
    const Clock::time_point now = now_();
    dropExpired(now);
    const auto it = entries_.find(key);
    if (it == entries_.end()) {
      makeRoom();
      byAge_.push_back(key);
      Entry entry{bodyHash, std::nullopt, now, key.size() + bodyHash.size() + kEntryOverhead, std::prev(byAge_.end())};
      bytes_ += entry.bytes;
      entries_.emplace(key, std::move(entry));
      return Claim{Claim::Print, {}};
    }
    if (it->second.bodyHash != bodyHash) return Claim{Claim::Mismatch, {}};
    if (it->second.outcome) return Claim{Claim::Repeat, *it->second.outcome};
    // The first is still being printed: its answer, or its release, wakes us.
    answered_.wait(lock);
  }
}

void IdempotencyStore::finish(const std::string& key, JobOutcome outcome) {
  {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(key);
    if (it == entries_.end()) return;
    const std::size_t outcomeBytes = outcome.jobId.size() + outcome.error.text().size();
    it->second.bytes += outcomeBytes;
    bytes_ += outcomeBytes;
    it->second.outcome = std::move(outcome);
  }
  // All are woken because waiters on different keys share this condition variable.
  answered_.notify_all();
}

void IdempotencyStore::remember(const std::string& key, const std::string& bodyHash, JobOutcome outcome) {
  std::lock_guard lock(mu_);
  if (entries_.count(key) != 0) return;
  makeRoom();
  byAge_.push_back(key);
  const std::size_t bytes =
      key.size() + bodyHash.size() + kEntryOverhead + outcome.jobId.size() + outcome.error.text().size();
  Entry entry{bodyHash, std::move(outcome), now_(), bytes, std::prev(byAge_.end())};
  bytes_ += entry.bytes;
  entries_.emplace(key, std::move(entry));
}

void IdempotencyStore::release(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    const auto it = entries_.find(key);
    if (it != entries_.end()) forget(it);
  }
  answered_.notify_all();
}

std::size_t IdempotencyStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void IdempotencyStore::forget(std::map<std::string, Entry, std::less<>>::iterator it) {
  bytes_ -= it->second.bytes;
  // Needs the entry's list iterator, so it comes before the map erase that destroys it.
  byAge_.erase(it->second.age);
  entries_.erase(it);
}

void IdempotencyStore::dropExpired(Clock::time_point now) {
  while (!byAge_.empty()) {
    const auto oldest = entries_.find(byAge_.front());
    // The list runs in order of creation, so the first entry still young ends the sweep. An
    // unanswered one ends it too, whatever its age.
    if (now - oldest->second.created < bounds_.keepFor || !oldest->second.outcome) return;
    forget(oldest);
  }
}

// The oldest answered keys go first. Keys whose jobs are still printing
// stay: the connection limit bounds them, and their repeats wait on them.
void IdempotencyStore::makeRoom() {
  auto age = byAge_.begin();
  while ((entries_.size() >= bounds_.keys || bytes_ >= bounds_.bytes) && age != byAge_.end()) {
    // Steps on before forget erases the node it stood on.
    const auto it = entries_.find(*age++);
    if (it->second.outcome) forget(it);
  }
}

}  // namespace printagent::app
