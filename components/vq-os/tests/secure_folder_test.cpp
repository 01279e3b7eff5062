/*
 * Tests the check for an intact private folder, the call that brings a folder into that state, and
 * the check for a place where only root writes. Each test works in its own temporary folder, which
 * is removed at the end. What can be set up depends on the user and the file system, so a case
 * that cannot be made is reported and skipped.
 */
#include "vq-os/secure_folder.hpp"

#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace vq::os {
namespace {

namespace fs = std::filesystem;

struct TempFolder {
  fs::path path;
  TempFolder() {
    char tmpl[] = "/tmp/vq-os-secure-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// An access ACL that gives user 65534 read access (the kernel's binary form, version 2).
bool add_acl(const fs::path& p) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  // The fields leave no padding: 4 bytes of version and 5 entries of 8 bytes make the 44 bytes
  // passed to setxattr.
  struct {
    std::uint32_t version = 2;
    Entry e[5] = {{0x01, 7, ~0u}, {0x02, 4, 65534}, {0x04, 0, ~0u}, {0x10, 4, ~0u}, {0x20, 0, ~0u}};
  } acl;
  return setxattr(p.c_str(), "system.posix_acl_access", &acl, sizeof acl, 0) == 0;
}

TEST(SecureFolder, EveryWrongFormIsReplacedByAnEmptyPrivateFolder) {
  const uid_t me = geteuid();
  struct Case {
    const char* name;
    std::function<bool(const fs::path& data, const fs::path& outside)> make;  // false: cannot here
  } cases[] = {
      {"missing", [](auto&, auto&) { return true; }},
      {"wide mode", [](auto& d, auto&) { return fs::create_directory(d) && chmod(d.c_str(), 0755) == 0; }},
      {"group bit", [](auto& d, auto&) { return fs::create_directory(d) && chmod(d.c_str(), 0710) == 0; }},
      {"file in its place", [](auto& d, auto&) { std::ofstream(d) << "x"; return true; }},
      {"link to a folder",
       [](auto& d, auto& o) { fs::create_directory(o); std::ofstream(o / "keep") << "x"; fs::create_directory_symlink(o, d); return true; }},
      {"acl", [](auto& d, auto&) { return fs::create_directory(d) && chmod(d.c_str(), 0700) == 0 && add_acl(d); }},
      {"other owner",
       [](auto& d, auto&) {
         // Giving a folder to another user needs root, so other users skip this case.
         if (geteuid() != 0) return false;
         return fs::create_directory(d) && chmod(d.c_str(), 0700) == 0 && lchown(d.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const auto& c : cases) {
    TempFolder t;
    const fs::path data = t.path / "data", outside = t.path / "outside";
    if (!c.make(data, outside)) {
      std::cout << "skipped here: " << c.name << '\n';
      continue;
    }
    // The marker shows later whether the folder was emptied. symlink_status does not follow links,
    // so the link case gets no marker and nothing is written into the outside folder.
    if (fs::is_directory(fs::symlink_status(data))) std::ofstream(data / "old") << "x";
    EXPECT_FALSE(private_folder_intact(data, me)) << c.name;
    ASSERT_TRUE(secure_private_folder(data, me).ok()) << c.name;
    EXPECT_TRUE(private_folder_intact(data, me)) << c.name;
    EXPECT_FALSE(fs::exists(data / "old")) << c.name;
    if (fs::exists(outside)) {
      EXPECT_TRUE(fs::exists(outside / "keep")) << c.name << ": the link's target is left alone";
    }
  }
}

TEST(SecureFolder, AnIntactFolderKeepsItsContentAndAMissingParentFails) {
  TempFolder t;
  const fs::path data = t.path / "data";
  ASSERT_TRUE(secure_private_folder(data, geteuid()).ok());
  std::ofstream(data / "device") << "kept";
  // A second call on an intact folder must not empty it, unlike in the cases above.
  ASSERT_TRUE(secure_private_folder(data, geteuid()).ok());
  EXPECT_TRUE(fs::exists(data / "device"));
  EXPECT_FALSE(secure_private_folder(t.path / "no" / "data", geteuid()).ok());
}

TEST(SecureFolder, InstalledPlaceMustBeRootsAlone) {
  TempFolder t;  // under /tmp, which everyone may write to
  std::ofstream(t.path / "vq-service") << "x";
  EXPECT_FALSE(installed_where_only_root_writes(t.path / "vq-service"));
  EXPECT_FALSE(installed_where_only_root_writes(t.path / "missing"));
  EXPECT_TRUE(installed_where_only_root_writes("/usr/bin/env"));
}

}  // namespace
}  // namespace vq::os
