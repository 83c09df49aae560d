// The core service's answers to its clients' operations. Thread-safe: the provider calls
// from several threads at once.
#pragma once

#include <atomic>

#include "AgentIdentityFlag.h"
#include "AuditLog.h"
#include "CoreRequest.h"
#include "DcForwarder.h"
#include "PolicySource.h"
#include "platform/oleauto.h"

namespace zph::host {

class CoreOperations {
 public:
  explicit CoreOperations(DcForwarder& forwarder);
  CoreOperations(const CoreOperations&) = delete;
  CoreOperations& operator=(const CoreOperations&) = delete;

  // One call: the scrambled request in, *reply a new BSTR or null, the operation's status.
  // "get_random_number" answers its raw bytes; every other reply is scrambled.
  LONG answer(BSTR request, BSTR* reply);

  AgentIdentityFlag& agent_identity() { return agent_identity_; }
  // How many "get_policies" calls were answered.
  unsigned long policy_fetches() const { return policy_fetches_.load(); }

 private:
  LONG dc_request(const CoreRequest& request);
  LONG get_dc_response(const CoreRequest& request, BSTR* reply);
  LONG get_policies(BSTR* reply);
  LONG get_random_number(BSTR* reply);
  LONG generate_asym_keypair(BSTR* reply);
  LONG has_agent_guid_changed(BSTR* reply);
  LONG send_zq_event(const CoreRequest& request);

  DcForwarder& forwarder_;
  PolicySource policies_;
  AuditLog audit_log_;
  AgentIdentityFlag agent_identity_;
  std::atomic<unsigned long> policy_fetches_{0};
};

}  // namespace zph::host
