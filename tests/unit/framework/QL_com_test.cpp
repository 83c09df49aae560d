#include "framework/QL_com.h"

#include <gtest/gtest.h>

namespace {

const IID kOtherIid = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

// A derived object that reports its own deletion and adds an interface of its own.
class Probe : public QL_com {
 public:
  explicit Probe(bool* deleted) : m_deleted(deleted) {}
  ~Probe() override { *m_deleted = true; }
  HRESULT WINAPI QueryInterface(REFIID riid, void** out) override {
    if (out != nullptr && IsEqualIID(riid, kOtherIid)) {
      AddRef();
      *out = this;
      return S_OK;
    }
    return QL_com::QueryInterface(riid, out);
  }

 private:
  bool* m_deleted;
};

TEST(QLCom, QueryInterfaceCountsAndRefuses) {
  bool deleted = false;
  auto* object = new Probe(&deleted);
  void* out = reinterpret_cast<void*>(1);
  ASSERT_EQ(object->QueryInterface(IID_IClassFactory, &out), S_OK);
  EXPECT_EQ(out, static_cast<IClassFactory*>(object));
  EXPECT_EQ(object->AddRef(), 3u);  // 1 at birth, 1 from QueryInterface
  EXPECT_EQ(object->Release(), 2u);

  out = reinterpret_cast<void*>(1);
  EXPECT_EQ(object->QueryInterface(IID_IDispatch, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(object->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

  EXPECT_EQ(object->Release(), 1u);
  EXPECT_FALSE(deleted);
  EXPECT_EQ(object->Release(), 0u);
  EXPECT_TRUE(deleted);
}

TEST(QLCom, CreateInstanceRefusesAggregationAndUsesDerivedQueryInterface) {
  bool deleted = false;
  auto* object = new Probe(&deleted);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(object->CreateInstance(object, IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(out, nullptr);

  ASSERT_EQ(object->CreateInstance(nullptr, kOtherIid, &out), S_OK);
  EXPECT_EQ(out, object);
  object->Release();
  object->Release();
  EXPECT_TRUE(deleted);
}

TEST(QLCom, LockServerIsNotImplementedAndCountsNothing) {
  bool deleted = false;
  auto* object = new Probe(&deleted);
  LONG live = QL_com_live_objects();
  EXPECT_EQ(object->LockServer(TRUE), E_NOTIMPL);
  EXPECT_EQ(QL_com_live_objects(), live);
  EXPECT_EQ(object->AddRef(), 2u);
  object->Release();
  object->Release();
}

TEST(QLCom, CanUnloadFollowsLiveObjects) {
  ASSERT_EQ(QL_com_can_unload(), S_OK);
  bool deleted = false;
  auto* object = new Probe(&deleted);
  EXPECT_EQ(QL_com_can_unload(), S_FALSE);
  object->Release();
  EXPECT_EQ(QL_com_can_unload(), S_OK);
}

}  // namespace
