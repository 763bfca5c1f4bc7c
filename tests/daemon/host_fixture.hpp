// A temporary home for agent-host tests: its own run directory for local sockets, adapters in the
// registry, shell records of owner agents, and waiting for files that detached children write.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "store/info.hpp"
#include "store/perch.hpp"
#include "store/shellinfo.hpp"
#include "support/support.hpp"

namespace zor::testing {

class HostHome : public TempHome {
 protected:
  HostHome() { env().set("XDG_RUNTIME_DIR", run_.path().string()); }

  static fs::path owlery() { return perch::owlery_dir(); }

  // A registered, active adapter copied into the registry, with the manifest's extra tables.
  void adapter(const std::string& name, const std::string& kind, const std::string& tables) {
    fs::path dir = perch::adapters_dir() / name;
    fs::create_directories(dir);
    write_file(dir / "record.toml",
               fmt::format("name = \"{}\"\nkind = \"{}\"\nmode = \"copy\"\nsource_dir = \"\"\n"
                           "registered_at_ms = 1\nactive = true\n",
                           name, kind));
    write_file(
        dir / "manifest.toml",
        fmt::format(
            "[adapter]\nname = \"{}\"\nkind = \"{}\"\nversion = \"1\"\nmin_zor_core_version = \"0\"\n{}",
            name, kind, tables));
  }

  // An agent known by its info.json, so that delivery spools to it.
  static void agent(const std::string& name) {
    auto dir = *perch::perch_dir(name);
    fs::create_directories(dir);
    ASSERT_TRUE(info::write_info(dir, info::InfoJson::make(name, "t", 1, "s", "running")));
  }

  fs::path shell(const std::string& owner, const std::string& name, const std::string& adapter_name,
                 const std::string& status = "online") {
    fs::path dir = *perch::shell_dir(owlery(), owner, name);
    shellinfo::ShellInfo info;
    info.owner = owner;
    info.adapter_name = adapter_name;
    info.status = status;
    EXPECT_TRUE(shellinfo::write(dir, info));
    return dir;
  }

  // Waits until a detached child has written the file; fails the test after 10 s.
  // A file a child writes once it runs: a guard of 60 s, which only a child that never writes it
  // reaches, since a starved sanitizer run may take many seconds to start one.
  static std::string await_file(const fs::path& p) {
    for (int i = 0; i < 6000; ++i) {
      std::error_code ec;
      if (fs::exists(p, ec)) return read_file(p);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no file " << p;
    return {};
  }

 private:
  TempDir run_;
};

}  // namespace zor::testing
