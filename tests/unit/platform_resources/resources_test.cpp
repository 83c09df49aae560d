// The resource data-file API: the image format, every way an image can be malformed,
// language enumeration, module resources and the language settings.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/codepage.h"
#include "platform/resources.h"
#include "platform/settings.h"

namespace {

using zph::platform::ResourceItem;

// Builds small resource images, opens them as data files and checks lookup, enumeration, refusal
// of bad input and release; later tests cover real modules, the two builders and the language
// settings. TempRoot gives each of its tests a fresh directory and points ZPH_ROOT at it. In the
// file tests, image_of turns items into bytes, write stores them in that directory, and
// resource_text goes through find, load, lock and size to get the content back. An opened data
// module stays valid until free_data_module, which accepts it once.
class TempRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/zph-resources-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    m_root = pattern;
    // The variable is set before reset_root, so that a root looked up after the reset is the new
    // directory and not the one of an earlier test.
    setenv("ZPH_ROOT", m_root.c_str(), 1);
    zph::platform::reset_root();
  }
  void TearDown() override {
    std::string command = "rm -rf '" + m_root + "'";
    EXPECT_EQ(system(command.c_str()), 0);
  }

  // Replaces a file of the same name, so loops can reuse one name for each variant. The stream is
  // closed when the function returns, so the bytes are written out before the caller opens the
  // path.
  std::u16string write(const std::string& name, const std::vector<BYTE>& bytes) {
    const std::string path = m_root + "/" + name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return zph::platform::utf8_to_utf16(path);
  }

  std::string m_root;
};

std::vector<BYTE> bytes_of(const std::string& s) { return std::vector<BYTE>(s.begin(), s.end()); }

std::vector<BYTE> image_of(const std::vector<ResourceItem>& items) {
  std::vector<BYTE> image;
  std::string error;
  // A failed build is reported here but does not stop the test, which goes on with whatever the
  // image holds.
  EXPECT_TRUE(zph::platform::build_resource_image(items, &image, &error)) << error;
  return image;
}

// Three languages of one resource, given out of order, and one other resource.
std::vector<BYTE> sample_image() {
  // The last item has no data: an empty resource must still be found, and must differ from a
  // missing one.
  return image_of({{6, 2, 0x0407, bytes_of("german")},
                   {6, 2, 0x0009, bytes_of("neutral")},
                   {6, 2, 0x0409, bytes_of("english")},
                   {5, 7, 0x0409, {}}});
}

std::string resource_text(HMODULE module, WORD type, WORD id, WORD language) {
  HRSRC found = FindResourceExW(module, MAKEINTRESOURCEW(type), MAKEINTRESOURCEW(id), language);
  if (found == nullptr) return "<none>";
  const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
  if (data == nullptr) return "<no data>";
  return std::string(reinterpret_cast<const char*>(data), SizeofResource(module, found));
}

// param carries the address of the caller's vector, which has to outlive the enumeration.
// Languages are appended, so the caller clears the vector between runs.
BOOL CALLBACK collect_language(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param) {
  reinterpret_cast<std::vector<WORD>*>(param)->push_back(language);
  return TRUE;
}

// Returning FALSE asks the enumeration to stop, so the vector gets one language even if the
// resource has more.
BOOL CALLBACK first_language(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR param) {
  reinterpret_cast<std::vector<WORD>*>(param)->push_back(language);
  return FALSE;
}

using DataFile = TempRoot;

TEST_F(DataFile, FindsEachLanguageExactlyAndEnumeratesInAscendingOrder) {
  HMODULE module = LoadLibraryExW(write("lib.dll", sample_image()).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr) << GetLastError();
  // A data module's handle is marked by its low bit, which an aligned pointer would leave clear.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(module) & 1, 1u);
  EXPECT_TRUE(zph::platform::is_data_module(module));

  EXPECT_EQ(resource_text(module, 6, 2, 0x0409), "english");
  EXPECT_EQ(resource_text(module, 6, 2, 0x0407), "german");
  EXPECT_EQ(resource_text(module, 6, 2, 0x0009), "neutral");
  EXPECT_EQ(resource_text(module, 5, 7, 0x0409), "");

  // The error tells how far the lookup got: type 4 is absent, type 6 has no id 3, and (6, 2)
  // exists but not in 0x0807. That last miss also shows there is no fallback to 0x0407, which has
  // the same primary language, nor to the neutral 0x0009.
  struct Miss {
    WORD type, id, language;
    DWORD error;
  } misses[] = {{6, 2, 0x0807, ERROR_RESOURCE_LANG_NOT_FOUND},
                {6, 3, 0x0409, ERROR_RESOURCE_NAME_NOT_FOUND},
                {4, 2, 0x0409, ERROR_RESOURCE_TYPE_NOT_FOUND}};
  for (const Miss& m : misses) {
    SetLastError(0);
    EXPECT_EQ(FindResourceExW(module, MAKEINTRESOURCEW(m.type), MAKEINTRESOURCEW(m.id), m.language), nullptr);
    EXPECT_EQ(GetLastError(), m.error) << m.type << "/" << m.id << "/" << m.language;
  }
  // The type exists but its entries have numeric ids, so a lookup by text fails at the name step.
  EXPECT_EQ(FindResourceExW(module, RT_STRING, u"named", 0x0409), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));

  std::vector<WORD> languages;
  EXPECT_TRUE(EnumResourceLanguagesW(module, RT_STRING, MAKEINTRESOURCEW(2), collect_language,
                                     reinterpret_cast<LONG_PTR>(&languages)));
  // The order comes from the image's sorted directory; sample_image gave 0x0407 first.
  EXPECT_EQ(languages, (std::vector<WORD>{0x0009, 0x0407, 0x0409}));
  languages.clear();
  // Stopping early from the callback still counts as success.
  EXPECT_TRUE(EnumResourceLanguagesW(module, RT_STRING, MAKEINTRESOURCEW(2), first_language,
                                     reinterpret_cast<LONG_PTR>(&languages)));
  EXPECT_EQ(languages, (std::vector<WORD>{0x0009}));
  EXPECT_FALSE(EnumResourceLanguagesW(module, RT_STRING, MAKEINTRESOURCEW(3), collect_language,
                                      reinterpret_cast<LONG_PTR>(&languages)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));

  EXPECT_TRUE(zph::platform::free_data_module(module));
  // The freed handle still has its low bit set, so is_data_module has to know which modules are
  // open and can't go by the bit alone.
  EXPECT_FALSE(zph::platform::is_data_module(module));
  EXPECT_FALSE(zph::platform::free_data_module(module));
  EXPECT_EQ(FindResourceExW(module, RT_STRING, MAKEINTRESOURCEW(2), 0x0409), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(DataFile, ForeignResourceHandlesAreRefused) {
  HMODULE module = LoadLibraryExW(write("lib.dll", sample_image()).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  // Null, and two numbers above the image's four entries. None came from FindResourceExW, so each
  // must give null data and size 0.
  for (uintptr_t bogus : {uintptr_t{0}, uintptr_t{5}, uintptr_t{1000}}) {
    EXPECT_EQ(LoadResource(module, reinterpret_cast<HRSRC>(bogus)), nullptr);
    EXPECT_EQ(SizeofResource(module, reinterpret_cast<HRSRC>(bogus)), 0u);
  }
  EXPECT_EQ(FindResourceExW(nullptr, RT_STRING, MAKEINTRESOURCEW(2), 0x0409), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  // Adding 16 keeps the low bit set, so the value looks like a data module but was not handed out.
  // Refusing it must leave the real module open for the next line.
  EXPECT_FALSE(zph::platform::free_data_module(reinterpret_cast<HMODULE>(reinterpret_cast<uintptr_t>(module) + 16)));
  EXPECT_TRUE(zph::platform::free_data_module(module));
}

TEST_F(DataFile, OpensOnlyAsDataAndReportsWhatIsWrongWithTheFile) {
  const std::u16string good = write("good.dll", sample_image());
  EXPECT_EQ(LoadLibraryExW(good.c_str(), nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // The data-file flag is not accepted together with this other bit, even though the file itself
  // is good.
  EXPECT_EQ(LoadLibraryExW(good.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | 0x8), nullptr);
  EXPECT_EQ(LoadLibraryExW(nullptr, nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);

  struct Case {
    const char* what;
    std::u16string path;
    DWORD error;
  } cases[] = {
      {"missing", zph::platform::utf8_to_utf16(m_root + "/missing.dll"), ERROR_FILE_NOT_FOUND},
      {"directory", zph::platform::utf8_to_utf16(m_root), ERROR_BAD_FORMAT},
      {"empty", write("empty.dll", {}), ERROR_BAD_FORMAT},
      {"text", write("text.dll", bytes_of("100 = not compiled\n")), ERROR_BAD_FORMAT},
      {"elf32", write("elf32.dll", {0x7f, 'E', 'L', 'F', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}), ERROR_BAD_FORMAT},
  };
  for (const Case& c : cases) {
    // Most cases expect the same code, so without this reset a value left by the previous case
    // could pass the check.
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW(c.path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
}

// Byte offsets in the image of sample_image(): header 16 bytes, then 16-byte entries sorted
// by (type, id, language); the first entry is (5, 7, 0x0409).
void put32(std::vector<BYTE>& image, size_t at, DWORD value) {
  // Writes the value low byte first, the byte order of the image's 32-bit fields.
  for (int i = 0; i < 4; ++i) image[at + i] = static_cast<BYTE>(value >> (8 * i));
}

TEST_F(DataFile, MalformedImagesAreRefused) {
  struct Case {
    const char* what;
    void (*damage)(std::vector<BYTE>&);
  } cases[] = {
      {"magic", [](std::vector<BYTE>& i) { i[7] = '2'; }},
      {"count past the end", [](std::vector<BYTE>& i) { put32(i, 8, 5); }},
      {"huge count", [](std::vector<BYTE>& i) { put32(i, 8, 0xFFFFFFFFu); }},
      {"reserved header word", [](std::vector<BYTE>& i) { i[12] = 1; }},
      {"zero type", [](std::vector<BYTE>& i) { i[16] = 0, i[17] = 0; }},
      {"zero id", [](std::vector<BYTE>& i) { i[18] = 0, i[19] = 0; }},
      {"reserved entry word", [](std::vector<BYTE>& i) { i[22] = 1; }},
      {"offset inside the directory", [](std::vector<BYTE>& i) { put32(i, 24, 16); }},
      {"offset past the end", [](std::vector<BYTE>& i) { put32(i, 24, static_cast<DWORD>(i.size() + 1)); }},
      {"size past the end", [](std::vector<BYTE>& i) { put32(i, 16 + 16 + 12, 1000); }},
      {"size wraps", [](std::vector<BYTE>& i) { put32(i, 16 + 16 + 12, 0xFFFFFFF0u); }},
      {"duplicate entry", [](std::vector<BYTE>& i) { std::memcpy(&i[16 + 32], &i[16 + 16], 8); }},
  };
  // In an entry, type, id and language are at bytes 0, 2 and 4, the reserved word at 6, the offset
  // at 8 and the size at 12. So 24 is the first entry's offset and 16 + 16 + 12 = 44 the second's
  // size. With 32-bit sums, an offset of 80 plus 0xFFFFFFF0 would wrap to 64 and seem to fit. The
  // duplicate case copies the second entry's first 8 bytes over the third's, giving two entries
  // with one key.
  const std::vector<BYTE> good = sample_image();
  for (const Case& c : cases) {
    // Each case damages its own copy, so a refusal can't be due to an earlier case.
    std::vector<BYTE> image = good;
    c.damage(image);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryExW(write("bad.dll", image).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_FORMAT)) << c.what;
  }
  // Every cut of the image loses data that an entry points at, or the directory itself.
  for (size_t length = 0; length < good.size(); ++length) {
    // Length 0 gives an empty file, and the longest cut lacks just the last byte, so the image
    // can't end in unused padding.
    std::vector<BYTE> cut(good.begin(), good.begin() + static_cast<long>(length));
    EXPECT_EQ(LoadLibraryExW(write("cut.dll", cut).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr) << length;
  }
}

// Random damage either is refused or yields resources that lie wholly inside the file
// (the sanitizer build checks every byte read).
TEST_F(DataFile, RandomlyDamagedImagesNeverReadOutsideTheFile) {
  const std::vector<BYTE> good = sample_image();
  // The fixed seed gives the same number sequence on every run, so a failing round can be
  // repeated.
  std::mt19937 random(1234);
  for (int round = 0; round < 500; ++round) {
    std::vector<BYTE> image = good;
    // One to four writes per round. A write may hit the same byte again or store the value already
    // there, so an image can stay intact and load.
    for (int flips = 1 + round % 4; flips > 0; --flips)
      image[random() % image.size()] = static_cast<BYTE>(random());
    HMODULE module = LoadLibraryExW(write("fuzz.dll", image).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    // Refusal is a valid outcome; only images that still load have their resources read.
    if (module == nullptr) continue;
    for (WORD type : {5, 6})
      for (WORD id = 0; id < 10; ++id)
        for (WORD language : {0x0009, 0x0407, 0x0409}) {
          HRSRC found = FindResourceExW(module, MAKEINTRESOURCEW(type), MAKEINTRESOURCEW(id), language);
          if (found == nullptr) continue;
          const BYTE* data = static_cast<const BYTE*>(LoadResource(module, found));
          ASSERT_NE(data, nullptr);
          unsigned sum = 0;
          // Touches each byte up to the reported size, so a range that leaves the file shows up in
          // the sanitizer build. The sum itself is not checked.
          for (DWORD i = 0; i < SizeofResource(module, found); ++i) sum += data[i];
          (void)sum;
        }
    EXPECT_TRUE(zph::platform::free_data_module(module));
  }
}

TEST(ModuleResources, TheModuleFileOpensAsDataAndTheLoadedModuleAnswersTheSameBlock) {
  const std::u16string path = zph::platform::utf8_to_utf16(ZPH_AUTH_LIBRARY);
  HMODULE data = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(data, nullptr) << GetLastError();
  // Block 1 holds ids 0 to 15; the module's table has a text for id 1 only.
  const std::string fromFile = resource_text(data, 6, 1, 0x0409);
  // Guards the two substr calls below, which need the counts of strings 0 and 1, two bytes each.
  // The first must be zero and the second not.
  ASSERT_GE(fromFile.size(), 4u);
  EXPECT_EQ(fromFile.substr(0, 2), std::string(2, '\0'));
  EXPECT_NE(fromFile.substr(2, 2), std::string(2, '\0'));

  void* loaded = dlopen(ZPH_AUTH_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr) << dlerror();
  // A dlopen handle is not a data module, yet the find, load and size calls must accept it too and
  // return the same bytes as the file.
  EXPECT_FALSE(zph::platform::is_data_module(reinterpret_cast<HMODULE>(loaded)));
  EXPECT_EQ(resource_text(reinterpret_cast<HMODULE>(loaded), 6, 1, 0x0409), fromFile);
  dlclose(loaded);
  EXPECT_TRUE(zph::platform::free_data_module(data));
}

TEST(ModuleResources, AModuleWithoutResourcesHasNone) {
  const std::u16string path = zph::platform::utf8_to_utf16(ZPH_PLATFORM_LIBRARY);
  HMODULE data = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(data, nullptr) << GetLastError();
  EXPECT_EQ(FindResourceExW(data, RT_STRING, MAKEINTRESOURCEW(1), 0x0409), nullptr);
  // The file opens without error although it has no resources, and the lookup fails at the type
  // step. The loaded module below reports missing resource data instead, so the two routes differ
  // in their error.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
  EXPECT_TRUE(zph::platform::free_data_module(data));

  void* loaded = dlopen(ZPH_PLATFORM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(FindResourceExW(reinterpret_cast<HMODULE>(loaded), RT_STRING, MAKEINTRESOURCEW(1), 0x0409), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
  dlclose(loaded);
}

TEST(StringBlock, HoldsSixteenCountedStrings) {
  std::array<std::u16string, 16> strings;
  strings[0] = u"A";
  strings[15] = u"\u00e4z";
  const std::vector<BYTE> block = zph::platform::build_string_block(strings);
  // Each string is a 16-bit count of UTF-16 units followed by the units, with no terminator. "A"
  // takes 4 bytes, the 14 empty strings 2 bytes each, which makes 32, and the last string 2 + 2 *
  // 2 = 6, so the block has 38 bytes.
  std::vector<BYTE> expected = {1, 0, 'A', 0};
  expected.resize(4 + 14 * 2, 0);
  expected.insert(expected.end(), {2, 0, 0xe4, 0, 'z', 0});
  EXPECT_EQ(block, expected);
}

TEST(ResourceImage, RefusesZeroIdsAndDuplicates) {
  std::vector<BYTE> image;
  std::string error;
  EXPECT_FALSE(zph::platform::build_resource_image({{6, 0, 0x0409, {}}}, &image, &error));
  // The key is type, id and language together: different data doesn't make the second entry
  // distinct, while a different language does, as the last call shows.
  EXPECT_FALSE(zph::platform::build_resource_image({{6, 1, 0x0409, {}}, {6, 1, 0x0409, {1}}}, &image, &error));
  EXPECT_NE(error.find("duplicate"), std::string::npos);
  EXPECT_TRUE(zph::platform::build_resource_image({{6, 1, 0x0409, {}}, {6, 1, 0x0407, {1}}}, &image, &error));
}

using LanguageSettings = TempRoot;

TEST_F(LanguageSettings, ReadFromSettingsWithEnglishAsTheDefault) {
  struct Case {
    const char* value;
    LANGID expected;
  } cases[] = {{nullptr, 0x0409}, {"0x0407", 0x0407}, {"1031", 1031}, {"0x0578", 0x0578},
               {"german", 0x0409}, {"0x10000", 0x0409}, {"-1", 0x0409}, {"", 0x0409}};
  // Hex and decimal are both accepted. A value that isn't a number, is negative or, like 0x10000,
  // doesn't fit in 16 bits gives 0x0409, and so does a cleared setting, which a null value stands
  // for.
  for (const Case& c : cases) {
    for (const char* name : {"ui_language", "user_language", "system_language"}) {
      if (c.value) zph::platform::set_setting(name, c.value);
      else zph::platform::clear_setting(name);
    }
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    EXPECT_EQ(GetUserDefaultUILanguage(), c.expected);
    EXPECT_EQ(GetUserDefaultLangID(), c.expected);
    EXPECT_EQ(GetSystemDefaultLangID(), c.expected);
  }
  // The loop gives all three settings the same value, so it can't show which one a function reads.
  // Different values here prove that each has its own.
  zph::platform::set_setting("ui_language", "0x0578");
  zph::platform::set_setting("user_language", "0x0407");
  EXPECT_EQ(GetUserDefaultUILanguage(), 0x0578);
  EXPECT_EQ(GetUserDefaultLangID(), 0x0407);
  EXPECT_EQ(GetSystemDefaultLangID(), 0x0409);
}

}  // namespace
