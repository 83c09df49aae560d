// The built-in policy defaults: every key with its text, matched ignoring case, and the one
// default that comes from a localised string.
#include "base/PolicyDefaults.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "unit/localisation/ResourceFolder.h"

namespace {

using vyr::zph::base::getPolicyDefault;

const std::vector<std::pair<std::u16string, std::u16string>> kLiteralDefaults = {
    {u"allow_explicit_encrypt", u"false"},
    {u"allow_explicit_decrypt", u"false"},
    {u"allow_search_encrypted", u"false"},
    {u"allow_send_encrypted", u"false"},
    {u"allow_self_extractors", u"false"},
    {u"enable_network_bandwidth_limit", u"false"},
    {u"encrypt_on_slow_connections", u"false"},
    {u"enable_file_size_limit", u"false"},
    {u"use_secure_delete", u"false"},
    {u"allow_local_keys", u"false"},
    {u"allow_create_key", u"false"},
    {u"allow_delete_key", u"false"},
    {u"allow_export_key", u"false"},
    {u"allow_import_key", u"false"},
    {u"automatically_create_local_key", u"false"},
    {u"windows_content_rules", u"false"},
    {u"unload_keys_on_screen_saver_or_lock_screen", u"false"},
    {u"folder_access_protection", u"false"},
    {u"compatible_mode", u"false"},
    {u"enable_removable_media_selfextractors", u"false"},
    {u"enable_removable_media_selfextractors_ask", u"false"},
    {u"enable_removable_media_control", u"false"},
    {u"enable_tovr_control", u"false"},
    {u"removable_media_read_only", u"false"},
    {u"usb_is_read_only", u"false"},
    {u"removable_media_ignore_content", u"false"},
    {u"enable_cd_dvd_media_control", u"false"},
    {u"cd_dvd_media_read_only", u"false"},
    {u"password_show", u"false"},
    {u"allow_password_show", u"false"},
    {u"password_no_anagrams", u"false"},
    {u"password_no_palindromes", u"false"},
    {u"password_simple_content", u"false"},
    {u"password_enable_history", u"false"},
    {u"password_prevent_changes", u"false"},
    {u"password_require_change", u"false"},
    {u"password_timeout", u"false"},
    {u"password_invalidate", u"false"},
    {u"display_pin", u"false"},
    {u"enable_key_cache_expiry", u"false"},
    {u"tovr_upgrade_allowed", u"false"},
    {u"enable_single_sign_on", u"false"},
    {u"enable_windows_logon", u"false"},
    {u"enable_AD_authentication_for_OS_token", u"false"},
    {u"initial_policy", u"false"},
    {u"enable_locked_inactivity_timeout", u"false"},
    {u"enable_network_encryption", u"true"},
    {u"enable_visibility", u"true"},
    {u"show_about", u"true"},
    {u"show_unload", u"true"},
    {u"preserve_file_time", u"true"},
    {u"password_display_rules", u"true"},
    {u"password_no_username", u"true"},
    {u"password_no_sequences", u"true"},
    {u"change_pin", u"true"},
    {u"enable_authentication", u"true"},
    {u"enable_lock", u"true"},
    {u"attempt_preauth_sync", u"true"},
    {u"allow_offline_auth", u"true"},
    {u"enable_during_user_authentication", u"true"},
    {u"enable_windows_screen_lock", u"true"},
    {u"io_utilization", u"50"},
    {u"slow_connection_latency", u"500"},
    {u"file_size_limit", u"20"},
    {u"unload_keys_when_not_used_after", u"60"},
    {u"maximum_workers", u"5"},
    {u"password_minimum_length", u"7"},
    {u"password_minimum_special_characters", u"0"},
    {u"password_minimum_numeric_characters", u"0"},
    {u"password_minimum_alphabetic_characters", u"0"},
    {u"password_minimum_upper_case_characters", u"0"},
    {u"password_minimum_lower_case_characters", u"0"},
    {u"password_history_changes", u"1"},
    {u"password_require_change_after_days", u"1"},
    {u"password_require_change_warn_days", u"1"},
    {u"password_timeout_attempts", u"3"},
    {u"password_timeout_max", u"1"},
    {u"password_invalidate_attempts", u"5"},
    {u"password_reuse_threshold", u"24"},
    {u"tovr_authentication_option", u"both"},
    {u"minimum_server_retry_mins", u"1"},
    {u"maximum_server_retry_mins", u"64"},
    {u"backoff_timer_multiplier", u"20"},
    {u"custom_credential_provider_guid", u""},
    {u"sync_intervals", u"120"},
    {u"windows_screen_lock_minutes", u"0"},
    {u"locked_inactivity_timeout_period", u"5"},
};

std::u16string upper(std::u16string text) {
  for (char16_t& c : text)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return text;
}

// The default as text, "<none>" when there is none (out must then be null).
std::string lookUp(const std::u16string& key) {
  WCHAR* out = reinterpret_cast<WCHAR*>(&out);  // not null, so the reset is seen
  if (!getPolicyDefault(key.c_str(), &out)) {
    EXPECT_EQ(out, nullptr);
    return "<none>";
  }
  EXPECT_NE(out, nullptr);
  if (out == nullptr) return "<null>";
  std::string text = zph::platform::utf16_to_utf8(out);
  QL_free_string(out);
  return text;
}

class PolicyDefaults : public ResourceFolder {};

TEST_F(PolicyDefaults, EveryLiteralDefaultInAnyCapitalisation) {
  ASSERT_EQ(kLiteralDefaults.size(), 87u);
  for (const auto& [key, value] : kLiteralDefaults) {
    const std::string expected = zph::platform::utf16_to_utf8(value);
    EXPECT_EQ(lookUp(key), expected) << zph::platform::utf16_to_utf8(key);
    EXPECT_EQ(lookUp(upper(key)), expected) << zph::platform::utf16_to_utf8(key);
  }
}

TEST_F(PolicyDefaults, KeysWithoutDefault) {
  for (const char16_t* key :
       {u"enable_auth_on_file_access", u"turn_off_server_poll", u"display_pin_rules",
        u"authentication_message", u"zph_kiv_public_key", u"", u"enable_lock_", u"enable_loc"}) {
    EXPECT_EQ(lookUp(key), "<none>") << zph::platform::utf16_to_utf8(key);
  }
  WCHAR* out = nullptr;
  EXPECT_FALSE(getPolicyDefault(nullptr, &out));
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(getPolicyDefault(u"enable_lock", nullptr));
}

TEST_F(PolicyDefaults, KeyCacheExpiryPeriodComesFromTheLocalisedString) {
  put(u"VyrResource.dll", 0x0409, 90, u"30");
  use_module();
  EXPECT_EQ(lookUp(u"key_cache_expiry_period"), "30");
  EXPECT_EQ(lookUp(u"KEY_CACHE_EXPIRY_PERIOD"), "30");
}

TEST_F(PolicyDefaults, KeyCacheExpiryPeriodWithoutTheStringHasNoDefault) {
  put(u"VyrResource.dll", 0x0409, 91, u"not the period");
  use_module();
  EXPECT_EQ(lookUp(u"key_cache_expiry_period"), "<none>");
}

}  // namespace
