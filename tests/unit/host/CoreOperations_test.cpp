#include "CoreOperations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CoreRequest.h"
#include "CoreServiceObject.h"
#include "CoreServiceRegistration.h"
#include "clients/QL_scramble_text.h"
#include "unit/platform_system/fresh_root.h"

namespace {

using zph::host::CoreOperations;

class NoChannel final : public zph::host::DcForwarder {
 public:
  int32_t dc_request(const std::u16string&, const std::string&, int64_t, const std::u16string&,
                     const std::u16string&) override {
    return ++requests;
  }
  int32_t get_dc_response(int64_t, std::string& answer) override {
    answer.clear();
    return 0;
  }
  std::atomic<int> requests{0};
};

BSTR scrambled(const std::u16string& text) {
  BSTR out = nullptr;
  EXPECT_EQ(QL_scramble_text(text.c_str(), &out), S_OK);
  return out;
}

class HostCore : public FreshRoot {
 protected:
  LONG answer(const std::u16string& plain, std::u16string* reply_text = nullptr) {
    BSTR request = scrambled(plain);
    BSTR reply = nullptr;
    const LONG result = operations_.answer(request, &reply);
    SysFreeString(request);
    if (reply_text != nullptr && reply != nullptr) {
      BSTR text = nullptr;
      EXPECT_EQ(QL_unscramble_text(reply, &text), S_OK);
      *reply_text = std::u16string(text, SysStringLen(text));
      SysFreeString(text);
    }
    SysFreeString(reply);
    return result;
  }
  NoChannel channel_;
  CoreOperations operations_{channel_};
};

TEST_F(HostCore, RequestsThatDoNotParse) {
  struct Case {
    const char16_t* request;
    LONG expected;
  };
  for (const Case& c :
       {Case{u"", static_cast<LONG>(0x8007000Du)},
        Case{u"<function name=\"x\">", static_cast<LONG>(0x8007000Du)},
        Case{u"<other/>", static_cast<LONG>(0x8007000Du)},
        Case{u"<function name=\"no_such_operation\"/>", E_NOTIMPL},
        Case{u"<function name=\"dc_request\"/>", E_INVALIDARG},
        Case{u"<function name=\"get_dc_response\"><parameter name=\"serial_number\">7x"
             u"</parameter></function>",
             E_INVALIDARG}})
    EXPECT_EQ(answer(c.request), c.expected) << std::string(c.request, c.request + 8);
  BSTR reply = nullptr;
  EXPECT_EQ(operations_.answer(nullptr, &reply), E_INVALIDARG);
  EXPECT_EQ(reply, nullptr);
}

TEST_F(HostCore, DcRequestPayloadMustBeBase64) {
  const std::u16string request =
      u"<function name=\"dc_request\"><parameter name=\"payload\"><serialised_payload "
      u"data=\"%\"/></parameter><parameter name=\"correlation_id\">5</parameter></function>";
  EXPECT_EQ(answer(request), E_INVALIDARG);
  EXPECT_EQ(channel_.requests.load(), 0);
}

TEST_F(HostCore, OperationNamesMatchIgnoringCase) {
  std::u16string reply;
  EXPECT_EQ(answer(u"<FUNCTION NAME=\"CORE_HAS_AGENT_GUID_CHANGED\"/>", &reply), S_OK);
  EXPECT_NE(reply.find(u"<value>false</value>"), std::u16string::npos);
}

TEST_F(HostCore, RequestWriterAndParserAgree) {
  const std::u16string text =
      zph::host::core_request_text(u"send_zq_event", {{u"event", u"1"}, {u"table", u"a<&\"b"}});
  const auto parsed = zph::host::parse_core_request(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->function, u"send_zq_event");
  ASSERT_EQ(parsed->parameters.size(), 2u);
  EXPECT_EQ(parsed->parameters[1].text, u"a<&\"b");
}

// The registered objects answer through both interfaces from several threads at once.
TEST_F(HostCore, ObjectsServeSeveralThreads) {
  ASSERT_GE(CoInitialize(nullptr), 0);
  {
    zph::host::CoreServiceRegistration registration(operations_);
    ASSERT_EQ(registration.result(), S_OK);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        CoInitialize(nullptr);
        for (int i = 0; i < 20; ++i) {
          JX_core_service_disp_i* core = nullptr;
          const CLSID& clsid = t % 2 ? zph::core::kServiceClassId : zph::core::kUserClassId;
          if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_ALL, zph::core::kServiceInterfaceId,
                                      reinterpret_cast<void**>(&core)))) {
            ++failures;
            continue;
          }
          BSTR request = scrambled(u"<function name=\"get_random_number\"/>");
          BSTR reply = nullptr;
          LONG result = -1;
          if (core->call_function(request, &reply, &result) != S_OK || result != 0 ||
              SysStringByteLen(reply) != 32)
            ++failures;
          SysFreeString(reply);
          SysFreeString(request);
          core->Release();
        }
        CoUninitialize();
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
  }
  EXPECT_EQ(zph::host::CoreServiceObject::live_objects(), 0);
  CoUninitialize();
}

}  // namespace
