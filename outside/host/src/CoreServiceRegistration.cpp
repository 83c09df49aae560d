#include "CoreServiceRegistration.h"

#include "CoreServiceObject.h"

namespace zph::host {

namespace {

HRESULT register_class(REFCLSID clsid, CoreOperations& operations, DWORD& cookie) {
  auto* factory = new (std::nothrow) CoreServiceFactory(operations);
  if (factory == nullptr) return E_OUTOFMEMORY;
  const HRESULT hr =
      CoRegisterClassObject(clsid, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
  factory->Release();  // the class table holds its own reference
  return hr;
}

}  // namespace

CoreServiceRegistration::CoreServiceRegistration(CoreOperations& operations) {
  result_ = register_class(core::kServiceClassId, operations, service_cookie_);
  const HRESULT user = register_class(core::kUserClassId, operations, user_cookie_);
  if (SUCCEEDED(result_)) result_ = user;
}

CoreServiceRegistration::~CoreServiceRegistration() {
  if (service_cookie_ != 0) CoRevokeClassObject(service_cookie_);
  if (user_cookie_ != 0) CoRevokeClassObject(user_cookie_);
}

}  // namespace zph::host
