; Boot sector of a FAT12 or FAT16 volume: finds the loader in the root directory
; and starts it at 2000:0000 with the boot drive in DL. The BPB is filled in by
; the engine; the code reads it from memory. Build with -DLOADER_NT for the
; NTLDR form, else the IO.SYS form.
        bits    16
        org     0x7C00

%define BPB(x)          (bp + (x))
%define FAT_START       (bp - 4)        ; dword, sector of the FAT in the partition
%define DATA_START      (bp - 12)       ; dword, first sector of cluster 2
%define ROOT_LEFT       (bp - 14)       ; word, root sectors still to look at
%define BUFFER          0x7E00          ; two sectors
%define LOAD_SEGMENT    0x2000
%define LOAD_LIMIT      0x9000          ; below the BIOS data at the top of memory

        jmp     short start
        nop
        db      "MSWIN4.0"
        times   0x3E - ($ - $$) db 0

start:
        xor     ax, ax
        mov     ss, ax                          ; no interrupt before the next one
        mov     sp, 0x7C00 - 16
        mov     ds, ax
        mov     es, ax
        mov     bp, 0x7C00
        cld
        mov     [BPB(0x24)], dl
        movzx   eax, word [BPB(0x0E)]           ; reserved sectors
        mov     [FAT_START], eax
        movzx   ecx, byte [BPB(0x10)]           ; FAT copies
        movzx   eax, word [BPB(0x16)]           ; sectors per FAT
        mul     ecx
        add     eax, [FAT_START]                ; first root sector
        mov     cx, [BPB(0x11)]                 ; root entries
        add     cx, 15
        shr     cx, 4
        mov     [ROOT_LEFT], cx
        movzx   ebx, cx
        add     ebx, eax
        mov     [DATA_START], ebx

next_root_sector:
        dec     word [ROOT_LEFT]
        js      not_found
        mov     bx, BUFFER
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
        add     bx, 32                          ; 0x8000 ends the sector
        jns     entry
        jmp     next_root_sector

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

found:
        mov     ax, [bx + 26]                   ; start cluster
        push    word LOAD_SEGMENT
        pop     es
load_cluster:
        cmp     ax, 2
        jb      disk_error
        push    ax
        dec     ax
        dec     ax
        movzx   eax, ax
        movzx   ecx, byte [BPB(0x0D)]
        mul     ecx
        add     eax, [DATA_START]
load_sector:
        xor     bx, bx
        call    read_sector
        inc     eax
        mov     bx, es
        add     bx, 0x20
        mov     es, bx
        cmp     bh, LOAD_LIMIT >> 8
        jae     start_loader
        loop    load_sector
        pop     ax
        call    next_cluster
        cmp     ax, 0xFFF7                      ; bad or end of chain
        jb      load_cluster
start_loader:
        mov     dl, [BPB(0x24)]
        jmp     LOAD_SEGMENT:0

; ax = cluster -> ax = its FAT entry (FAT12 entries widened to 16 bits).
next_cluster:
        push    es
        push    word 0
        pop     es
        movzx   eax, ax
        mov     si, ax
        cmp     byte [BPB(0x3A)], '2'           ; "FAT12   "
        je      .fat12
        add     eax, eax
        jmp     .offset
.fat12:
        shr     ax, 1
        add     ax, si
.offset:
        mov     di, ax
        and     di, 511
        shr     eax, 9
        add     eax, [FAT_START]
        mov     bx, BUFFER
        call    read_sector                     ; a FAT12 entry may span two sectors
        inc     eax
        mov     bh, (BUFFER + 512) >> 8
        call    read_sector
        mov     ax, [BUFFER + di]
        cmp     byte [BPB(0x3A)], '2'
        jne     .done
        shr     si, 1
        jnc     .even
        shr     ax, 4
.even:
        and     ah, 0x0F
        cmp     ax, 0x0FF7
        jb      .done
        or      ax, 0xF000
.done:
        pop     es
        ret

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
        mov     dl, [BPB(0x24)]
        mov     ah, 0x42
        int     0x13
        jc      disk_error
        add     sp, 16
        popad
        ret

%ifdef LOADER_NT
names:          db      "NTLDR      ", 0
msg_missing:    db      "BOOT: Couldn't find NTLDR", 0
msg_io:         db      "BOOT: I/O error reading disk", 0
msg_replace:    db      13, 10, "Please insert another disk", 0
%else
names:          db      "IO      SYS", "MSDOS   SYS", 0
msg_missing:    db      "Invalid system disk", 0
msg_io:         db      "Disk I/O error", 0
msg_replace:    db      13, 10, "Replace the disk, and then press any key", 0
%endif

        times   510 - ($ - $$) db 0
        dw      0xAA55
