# The shared test programs (tests/<folder>/test_<unit>.cpp) that the Windows pass leaves out,
# each with its reason; tests/windows/CMakeLists.txt builds every other one for Windows. A new
# shared test file therefore runs on both systems, unless an entry here says why it cannot.
# An entry is a folder (all its programs) or <folder>/<unit>.
set(KEXO_LINUX_ONLY_TESTS
  # The desktop program's Qt view, and the controller's test, which watches the listeners
  # with poll() and the registry through its file store; the Win32 view's test drives the
  # controller through the real window (tests/windows/window/test_Fm_Main.cpp).
  app
  # The seed corpora of the libFuzzer entries, replayed where they are fuzzed (clang's
  # libFuzzer on Linux, scripts/fuzz.sh); FuzzRegFile reads the registry's file store, which
  # only Linux has.
  fuzz
  # The ELF loader's search rules and its error texts; tests/windows/test_DynLib.cpp checks
  # the Windows loader's search (a DLL planted in the current folder or on PATH).
  platform/DynLib
  # XDG folders and modes of %Temp%; tests/windows/test_Environment.cpp checks the folders
  # Windows gives.
  platform/Environment
  # Version records in ELF notes; tests/windows/test_FileVersion.cpp reads version resources.
  platform/FileVersion
  # Modes, owners, umask and links; tests/windows/test_Files.cpp checks share modes.
  platform/Files
  # libcurl opened by its full path; Windows' client is WinHTTP, whose exchanges are tested
  # through the enrolment (system/U_CertRequest).
  platform/HttpClient
  # Modes of the settings file and folders others can replace (POSIX permissions).
  platform/IniFile
  # The kernel's TCP tables, seccomp and another user's process; tests/windows/test_PortOwner.cpp
  # asks the IP helper.
  platform/PortOwner
  # /proc, uname and the kernel's thread ids; tests/windows/test_ProgramInfo.cpp.
  platform/ProgramInfo
  # The registry's file store and the desktop's proxy settings in GSettings;
  # tests/windows/test_Registry.cpp drives the real registry.
  platform/Registry
  # errno's numbers and texts and the kernel's socket options; tests/windows/test_Socket.cpp
  # checks Winsock's.
  platform/Socket
  # Kernel thread ids and Linux's stacks of the kept threads; tests/windows/test_Thread.cpp
  # checks Windows' kept threads.
  platform/Thread
  # Version notes of ELF files.
  system/KXSysTools
  # The desktop's proxy settings in GSettings and the file store; tests/windows drives the
  # real registry (test_U_RegistryMonitor.cpp).
  system/U_ProxyOverride
  system/U_RegistryMonitor
  # A libcurl client; tests/windows/web_end_to_end.sh talks to the Windows server from Linux.
  web/WebServerClient)
