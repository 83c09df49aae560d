// The identity of the process's user and SID look-ups: the token's user SID and its text,
// the thread's user as "DOMAIN\user", account names to SIDs and SIDs to text. Failures give
// null or empty results, with the last error set by the failing call.
#pragma once

#include <string>

#include "platform/security.h"
#include "platform/win32.h"

// The user SID of the process token, in a new block freed with QL_free; null on failure
// (ERROR_OUTOFMEMORY when the block cannot be had).
PSID QL_get_process_user_sid();
// "S-1-5-..." of QL_get_process_user_sid; empty on any failure.
std::u16string QL_get_process_user_sid_string();
// The calling thread's user as "DOMAIN\user"; empty on failure.
std::u16string QL_get_user_name_sam();
// The SID of an account on the local system, in a new block freed with QL_free; null when
// the account is unknown or a call fails.
PSID QL_lookup_account_sid(const WCHAR* account);
// The SID's text in a new block freed with QL_free; null on failure.
WCHAR* QL_sid_to_string(PSID sid);
// Frees a block from the helpers above; null is ignored.
void QL_free(void* block);
