// Failures counted across client threads, the first one's reason kept: a
// count alone says nothing of whether a connect was refused, a read timed
// out or the server closed a keep-alive connection.
#pragma once

#include <mutex>
#include <ostream>
#include <string>

namespace loadtest {

class Failures {
 public:
  void add(const std::string& reason) {
    std::lock_guard lock(mu_);
    if (count_++ == 0) first_ = reason;
  }
  int count() const {
    std::lock_guard lock(mu_);
    return count_;
  }
  // "3 failed, the first: read: end of stream"
  friend std::ostream& operator<<(std::ostream& out, const Failures& f) {
    std::lock_guard lock(f.mu_);
    return out << f.count_ << " failed" << (f.count_ ? ", the first: " + f.first_ : std::string());
  }

 private:
  mutable std::mutex mu_;
  int count_ = 0;
  std::string first_;
};

}  // namespace loadtest
