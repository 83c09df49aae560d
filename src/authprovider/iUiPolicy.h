// The policy values the dialog bridge reads, answered by the policy object.
#pragma once

#include <memory>

#include "framework/QL_string.h"

namespace vyr::zph::authprovider {

class iUiPolicy {
 public:
  virtual ~iUiPolicy() = default;
  // False when the key has no value; *out is then unchanged.
  virtual bool getBool(const QL_string& key, bool* out) = 0;
  // The raw text (Base64 where the key holds a message); false when the key has no value.
  virtual bool getString(const QL_string& key, QL_string& out) = 0;
  // A reader for the values of one dialog, used on one thread: it loads the policy once, on
  // its first query. The default answers each query through this object.
  virtual std::unique_ptr<iUiPolicy> reader();
};

class ForwardingUiPolicy final : public iUiPolicy {
 public:
  explicit ForwardingUiPolicy(iUiPolicy& policy) : m_policy(policy) {}
  bool getBool(const QL_string& key, bool* out) override { return m_policy.getBool(key, out); }
  bool getString(const QL_string& key, QL_string& out) override {
    return m_policy.getString(key, out);
  }

 private:
  iUiPolicy& m_policy;
};

inline std::unique_ptr<iUiPolicy> iUiPolicy::reader() {
  return std::make_unique<ForwardingUiPolicy>(*this);
}

}  // namespace vyr::zph::authprovider
