#!/usr/bin/env bash
# Builds ZKAccess in Release, makes a sample disk image with a FAT16 and a FAT32
# partition, and runs the program's main job on it.
set -euo pipefail
cd "$(dirname "$0")"
. scripts/deps.sh
export PATH="$PATH:/sbin:/usr/sbin"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build build/release -j"$(nproc)" --target zkaccess

out=demo-out
rm -rf "$out" && mkdir -p "$out/files"
img=$out/sample.img
truncate -s 80M "$img"
sfdisk -q --no-reread --no-tell-kernel "$img" <<'TABLE'
label: dos
2048,65536,6
67584,,c
TABLE
mkfs.fat --offset 2048 -F 16 -n DEMO16 "$img" 32768 >/dev/null 2>&1
mkfs.fat --offset 67584 -F 32 -s 1 -n DEMO32 "$img" 48128 >/dev/null 2>&1
echo "Hello from the FAT16 partition." > "$out/files/hello.txt"
seq 1 20000 > "$out/files/numbers.txt"
printf 'A long-named file inside a long-named directory.\n' > "$out/files/readme-first.txt"
export MTOOLS_SKIP_CHECK=1
mcopy -i "$img@@$((2048 * 512))" "$out/files/hello.txt" "$out/files/numbers.txt" ::/
mmd -i "$img@@$((2048 * 512))" "::/Long Directory Name"
mcopy -i "$img@@$((2048 * 512))" "$out/files/readme-first.txt" "::/Long Directory Name/Read Me First.txt"
mcopy -i "$img@@$((67584 * 512))" "$out/files/numbers.txt" ::/big-numbers.txt
mmd -i "$img@@$((67584 * 512))" "::/Photos 2026"

export ZK_DISKS="$img"
export ZK_STATE="$PWD/$out/state"
zk=build/release/zkaccess
echo "== Sample image: $img"
echo "== zkaccess -partition-info"
$zk -partition-info
echo "== zkaccess -check-disk 1:"
$zk -check-disk 1:
echo "== zkaccess -compute-crc yes -recursive yes -list '1:\'"
$zk -compute-crc yes -recursive yes -list '1:\'
echo "== zkaccess -recursive yes -copy '2:\' $out/copied/"
$zk -recursive yes -copy '2:\' "$out/copied/"
echo "== what arrived on the host:"
ls -lR "$out/copied"
cmp "$out/files/numbers.txt" "$out/copied/big-numbers.txt" && echo "big-numbers.txt matches the file put in with mcopy."
