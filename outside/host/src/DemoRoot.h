// A fresh platform root for one demo run: made with mkdtemp, named by ZPH_ROOT for this
// process and every child it starts, removed at the end unless kept.
#pragma once

#include <string>

namespace zph::host {

class DemoRoot {
 public:
  DemoRoot() = default;
  ~DemoRoot();
  DemoRoot(const DemoRoot&) = delete;
  DemoRoot& operator=(const DemoRoot&) = delete;

  bool make(std::string& message);
  void keep() { keep_ = true; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace zph::host
