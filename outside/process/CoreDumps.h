// The stand-ins' own processes hold the vault's keys, typed passwords and the server's
// secrets in plain memory, so they make no core dumps unless the environment variable
// ZPH_ALLOW_CORE_DUMPS=1 asks for them (for debugging a crash). Not being dumpable also keeps
// other processes of the same user without CAP_SYS_PTRACE from attaching or reading the
// process's memory through /proc. Call first thing in main, before any secret is held; a
// forked child keeps the setting.
#pragma once

namespace zph::outside {

void applyCoreDumpSetting();

}  // namespace zph::outside
