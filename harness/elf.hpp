// An x86-64 executable's program headers, as the bench's driver and the
// ELF tests read them.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

// The program headers of an x86-64 ELF file; empty if it is not one.
inline std::vector<Elf64_Phdr> program_headers(std::string_view elf) {
  Elf64_Ehdr header;
  if (elf.size() < sizeof header)
    return {};
  std::memcpy(&header, elf.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_machine != EM_X86_64)
    return {};
  std::vector<Elf64_Phdr> headers(header.e_phnum);
  for (size_t i = 0; i < headers.size(); ++i) {
    const size_t at = header.e_phoff + i * sizeof(Elf64_Phdr);
    if (at + sizeof(Elf64_Phdr) > elf.size())
      return {};
    std::memcpy(&headers[i], elf.data() + at, sizeof(Elf64_Phdr));
  }
  return headers;
}

// The memory its loaded segments ask for, zero-filled data (bss) included,
// in whole pages: what the kernel maps for it before it runs.
inline std::uint64_t loaded_memory(const std::vector<Elf64_Phdr> &headers) {
  constexpr std::uint64_t kPage = 4096;
  std::uint64_t bytes = 0;
  for (const Elf64_Phdr &h : headers)
    if (h.p_type == PT_LOAD)
      bytes += (h.p_vaddr + h.p_memsz + kPage - 1) / kPage * kPage -
               h.p_vaddr / kPage * kPage;
  return bytes;
}
