#!/usr/bin/env bash
# Installs the Debian packages the build, the demo and the tests need, when missing.
zk_install_deps() {
  local pkgs=(cmake g++ make pkg-config libgtest-dev libgmock-dev libext2fs-dev comerr-dev
              zlib1g-dev dosfstools mtools fdisk e2fsprogs ntfs-3g util-linux coreutils
              binutils python3 tmux
              # the Windows-made NTFS fixture: unzipped, and listed by sleuthkit as an oracle
              unzip sleuthkit
              # the boot code is assembled with nasm; its tests boot it under qemu
              nasm qemu-system-x86
              # the fuzz build: clang and its fuzzer and sanitizer runtimes (not pulled
              # in without recommended packages)
              clang libclang-rt-14-dev lld
              # the registry-hive oracle: hivexget, hivexsh, hivexml and hivexregedit
              libhivex-bin libwin-hivex-perl
              # grub's own installer: the oracle of the boot-configuration tests
              grub-legacy)
  local missing=()
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
zk_install_deps
