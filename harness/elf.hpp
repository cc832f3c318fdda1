// What the bench's driver and the tests read of ELF files: an executable's
// program headers, and what an object file refers to.
#pragma once

#include <elf.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The ELF header of an x86-64 ELF file; none if it is not one.
inline std::optional<Elf64_Ehdr> elf_header(std::string_view elf) {
  Elf64_Ehdr header;
  if (elf.size() < sizeof header)
    return std::nullopt;
  std::memcpy(&header, elf.data(), sizeof header);
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
      header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_machine != EM_X86_64)
    return std::nullopt;
  return header;
}

// The program headers of an x86-64 ELF file; empty if it is not one.
inline std::vector<Elf64_Phdr> program_headers(std::string_view elf) {
  const std::optional<Elf64_Ehdr> header = elf_header(elf);
  if (!header)
    return {};
  std::vector<Elf64_Phdr> headers(header->e_phnum);
  for (size_t i = 0; i < headers.size(); ++i) {
    const size_t at = header->e_phoff + i * sizeof(Elf64_Phdr);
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

// The names of the symbols an x86-64 ELF object refers to but does not
// define; empty if it is not one, or has no symbol table.
inline std::vector<std::string> undefined_symbols(std::string_view elf) {
  const std::optional<Elf64_Ehdr> header = elf_header(elf);
  if (!header)
    return {};
  const auto section = [&](size_t i) {
    Elf64_Shdr s{};
    const size_t at = header->e_shoff + i * sizeof s;
    if (at + sizeof s <= elf.size())
      std::memcpy(&s, elf.data() + at, sizeof s);
    return s;
  };
  std::vector<std::string> names;
  for (size_t i = 0; i < header->e_shnum; ++i) {
    const Elf64_Shdr table = section(i);
    if (table.sh_type != SHT_SYMTAB)
      continue;
    const Elf64_Shdr strings = section(table.sh_link);
    for (size_t at = table.sh_offset + sizeof(Elf64_Sym);
         at + sizeof(Elf64_Sym) <= table.sh_offset + table.sh_size &&
         at + sizeof(Elf64_Sym) <= elf.size();
         at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol;
      std::memcpy(&symbol, elf.data() + at, sizeof symbol);
      if (symbol.st_shndx != SHN_UNDEF || symbol.st_name == 0 ||
          strings.sh_offset + symbol.st_name >= elf.size())
        continue;
      const std::string_view name =
          elf.substr(strings.sh_offset + symbol.st_name);
      names.emplace_back(name.substr(0, name.find('\0')));
    }
  }
  return names;
}
