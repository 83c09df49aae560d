// A file-system path in Windows form, held as a QL_string, with the operations the system
// needs on paths: joining with '\', splitting into parent, file name and base name, full and
// long forms, root and folder tests, comparison, an ordering and creating a folder with its
// missing parents. QL_paths keeps paths in order.
//
// Nothing here traces: the trace sink builds its file's path with these operations.
#pragma once

#include <list>

#include "framework/QL_string.h"
#include "platform/win32.h"

class QL_path : public QL_string {
 public:
  QL_path();                   // ""
  QL_path(const WCHAR* text);  // null gives a null text
  explicit QL_path(const char* ansi);
  QL_path(const QL_string& text);
  explicit QL_path(const QL_string* text);
  QL_path(const QL_path& other);
  QL_path(QL_path&& other) noexcept;
  // The module's file (the executable for null); "" when it cannot be had.
  explicit QL_path(HMODULE module);
  // The shell special folder (CSIDL), created when asked; "" when it cannot be had.
  QL_path(int csidl, bool create);
  ~QL_path() override;

  QL_path& operator=(const QL_path& other);
  QL_path& operator=(QL_path&& other) noexcept;
  QL_path& operator=(const QL_string& other);
  QL_path& operator=(const WCHAR* text);

  void assign(const WCHAR* text);
  void assign(const QL_string& text);
  void clear();
  QL_path& append(const WCHAR* text);

  // The text with the other appended as it is, without a separator.
  QL_path operator+(const WCHAR* text) const;
  QL_path operator+(const QL_string& text) const;

  // The two joined with exactly one '\' between them; an empty or null text gives the
  // other alone, a null other changes nothing.
  QL_path join(const QL_string& other) const;
  // Joins in place and answers a copy of the result.
  QL_path join_in_place(const QL_string& other);

  // The text before the later of the last '\' and '/', with '\' after a drive ("C:\a" gives
  // "C:\"); "" for a root, a name without separator or an empty text.
  QL_path parent() const;
  // The text after the last '\' (a '/' does not count); "" for an empty text or a root.
  QL_path file_name() const;
  // The file name cut at its last '.'.
  QL_path base_name() const;
  // GetFullPathNameW of the text; a copy when there is none.
  QL_path full_path() const;
  // GetLongPathNameW of the text; a copy when it fails.
  QL_path long_path() const;

  bool has_text() const { return !is_empty(); }
  // The root and folder tests are answered from the text (and the file system) at each call:
  // the string's own operations change the text without this class knowing.
  // A root as PathIsRootW says, or a drive ("C:" or "C:\"). A root is also a folder.
  bool is_root() const;
  // True unless the path is an existing folder or a root; false for an empty text.
  bool is_not_folder() const;
  // Both null, equal ignoring case, or on the same root with equal long full paths.
  bool same_location(const QL_string& other) const;
  // Creates the folder and its missing parents; true when the folder exists afterwards,
  // false for an empty text or when the path (or a parent) exists but is not a folder.
  bool create_directories() const;

  // An order in which a key file "name.jxkey" comes before any other name that shares its
  // stem, and a folder's contents before names that extend the folder's name.
  virtual bool is_less(const QL_path& other) const;
};

// Paths in the order they were added.
class QL_paths : public std::list<QL_path> {
 public:
  virtual ~QL_paths() = default;
  void add(const QL_string& path) { push_back(QL_path(path)); }
};
