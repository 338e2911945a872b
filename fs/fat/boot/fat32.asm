; Boot sectors of a FAT32 volume: sector 0 reads its continuation (sector 2, or
; sector 12 with -DLOADER_NT), which finds the loader in the root directory's
; cluster chain and starts it at 2000:0000 with the boot drive in DL. Sector 1 is
; the FSInfo sector. The BPB is filled in by the engine; the code reads it from
; memory. Every sector is placed in memory at 7C00 + its offset in this image.
        bits    16
        org     0x7C00

%define BPB(x)          (bp + (x))
%define FAT_START       (bp - 4)        ; dword, sector of the active FAT
%define CLUSTER         (bp - 8)        ; dword, cluster being read
%define DATA_START      (bp - 12)       ; dword, first sector of cluster 2
%define SECTORS_LEFT    (bp - 14)       ; word, sectors of the cluster still to read
%define DIR_BUFFER      0x8800
%define FAT_BUFFER      0x8A00
%define LOAD_SEGMENT    0x2000
%define LOAD_LIMIT      0x9000

%ifdef LOADER_NT
%define CONT_SECTOR     12
%else
%define CONT_SECTOR     2
%endif

        jmp     short start
        nop
        db      "MSWIN4.1"
        times   0x47 - ($ - $$) db 0
        db      "NO NAME    "
        db      "FAT32   "

start:
        xor     ax, ax
        mov     ss, ax                          ; no interrupt before the next one
        mov     sp, 0x7C00 - 16
        mov     ds, ax
        mov     es, ax
        mov     bp, 0x7C00
        cld
        mov     [BPB(0x40)], dl
        mov     eax, CONT_SECTOR
        mov     bx, continuation
        call    read_sector
        cmp     word [continuation + 510], 0xAA55
        jne     disk_error
        jmp     continuation

; eax = sector of the partition, es:bx = buffer. Everything is kept.
read_sector:
        pushad
        add     eax, [BPB(0x1C)]                ; hidden sectors
        push    dword 0
        push    eax
        push    es
        push    bx
        push    word 1
        push    word 16
        mov     si, sp
        mov     dl, [BPB(0x40)]
        mov     ah, 0x42
        int     0x13
        jc      disk_error
        add     sp, 16
        popad
        ret

not_found:
        mov     si, msg_missing
        jmp     fail
disk_error:
        mov     si, msg_io
fail:
        call    print
        mov     si, msg_replace
        call    print
        xor     ax, ax
        int     0x16
        int     0x19

print:
        lodsb
        test    al, al
        jz      .end
        mov     ah, 0x0E
        mov     bx, 7
        int     0x10
        jmp     print
.end:
        ret

%ifdef LOADER_NT
names:          db      "NTLDR      ", 0
msg_missing:    db      "NTLDR is missing", 0
msg_io:         db      "Disk error", 0
msg_replace:    db      13, 10, "Press any key to restart", 0
%else
names:          db      "IO      SYS", "MSDOS   SYS", "WINBOOT SYS", 0
msg_missing:    db      "Invalid system disk", 0
msg_io:         db      "Disk I/O error", 0
msg_replace:    db      13, 10, "Replace the disk, and then press any key", 0
%endif

        times   510 - ($ - $$) db 0
        dw      0xAA55

; ---- sector 1: FSInfo (counts unknown until the engine writes the volume's) ----
        dd      0x41615252
        times   480 db 0
        dd      0x61417272
        dd      0xFFFFFFFF
        dd      0xFFFFFFFF
        times   12 db 0
        dd      0xAA550000

%ifdef LOADER_NT
; ---- sector 2: spare, kept signed ----
        times   510 db 0
        dw      0xAA55
%endif

; ---- the continuation: sector 2, or the sector written at 12 ----
continuation:
        movzx   eax, word [BPB(0x0E)]           ; reserved sectors
        mov     ebx, eax
        mov     cl, [BPB(0x28)]                 ; mirroring off: bits 0-3 name the FAT
        test    cl, 0x80
        jz      .mirrored
        and     ecx, 0x0F
        mov     eax, [BPB(0x24)]
        mul     ecx
        add     eax, ebx
.mirrored:
        mov     [FAT_START], eax
        movzx   eax, byte [BPB(0x10)]
        mul     dword [BPB(0x24)]
        add     eax, ebx
        mov     [DATA_START], eax
        mov     eax, [BPB(0x2C)]                ; root cluster

dir_cluster:
        cmp     eax, 2
        jb      not_found
        cmp     eax, 0x0FFFFFF7
        jae     not_found
        mov     [CLUSTER], eax
        call    cluster_sector
        mov     [SECTORS_LEFT], cx
dir_sector:
        mov     bx, DIR_BUFFER
        call    read_sector
        inc     eax
entry:
        cmp     byte [bx], 0
        je      not_found
        test    byte [bx + 11], 0x18            ; no directory, no label
        jnz     skip
        mov     si, names
name:
        mov     di, bx
        mov     cx, 11
        push    si
        repe cmpsb
        pop     si
        je      found
        add     si, 11
        cmp     byte [si], 0
        jne     name
skip:
        add     bx, 32
        cmp     bx, DIR_BUFFER + 512
        jb      entry
        dec     word [SECTORS_LEFT]
        jnz     dir_sector
        mov     eax, [CLUSTER]
        call    next_cluster
        jmp     dir_cluster

found:
        mov     ax, [bx + 20]                   ; start cluster, high then low word
        shl     eax, 16
        mov     ax, [bx + 26]
        push    word LOAD_SEGMENT
        pop     es
load_cluster:
        cmp     eax, 2
        jb      disk_error
        cmp     eax, 0x0FFFFFF7                 ; bad or end of chain
        jae     start_loader
        mov     [CLUSTER], eax
        call    cluster_sector
load_sector:
        xor     bx, bx
        call    read_sector
        inc     eax
        mov     bx, es
        add     bx, 0x20
        mov     es, bx
        cmp     bx, LOAD_LIMIT
        jae     start_loader
        loop    load_sector
        mov     eax, [CLUSTER]
        call    next_cluster
        jmp     load_cluster
start_loader:
        mov     dl, [BPB(0x40)]
        jmp     LOAD_SEGMENT:0

; eax = cluster -> eax = its first sector, cx = sectors per cluster.
cluster_sector:
        sub     eax, 2
        movzx   ecx, byte [BPB(0x0D)]
        mul     ecx
        add     eax, [DATA_START]
        ret

; eax = cluster -> eax = its FAT entry (28 bits).
next_cluster:
        push    es
        push    word 0
        pop     es
        mov     di, ax
        and     di, 127
        shl     di, 2
        shr     eax, 7
        add     eax, [FAT_START]
        mov     bx, FAT_BUFFER
        call    read_sector
        mov     eax, [FAT_BUFFER + di]
        and     eax, 0x0FFFFFFF
        pop     es
        ret

        times   continuation + 510 - $ db 0
        dw      0xAA55
