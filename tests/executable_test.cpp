// What the executable's own ELF headers promise: it runs without a program
// interpreter or shared library, keeps the usual hardening, and carries the
// build-id by which a packager splits off its debug symbols.
#include <elf.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "descriptors.hpp"
#include "elf.hpp"

namespace {

// The bytes of a segment that lie in the file.
std::string_view file_bytes(std::string_view elf, const Elf64_Phdr &h) {
  return elf.substr(std::min<size_t>(h.p_offset, elf.size()), h.p_filesz);
}

// Whether two segments map any page of the file in common: such a page is
// mapped with the permissions of both.
bool share_a_file_page(const Elf64_Phdr &a, const Elf64_Phdr &b) {
  if (a.p_filesz == 0 || b.p_filesz == 0)
    return false;
  const auto first = [](const Elf64_Phdr &h) { return h.p_offset / 4096; };
  const auto last = [](const Elf64_Phdr &h) {
    return (h.p_offset + h.p_filesz - 1) / 4096;
  };
  return first(a) <= last(b) && first(b) <= last(a);
}

class Executable : public testing::Test {
protected:
  const std::string elf = slurp(DORVENQUIL_EXE);
  const std::vector<Elf64_Phdr> headers = program_headers(elf);

  void SetUp() override {
    ASSERT_FALSE(headers.empty()) << "not an x86-64 ELF executable";
  }

  bool has(Elf64_Word type) const {
    for (const Elf64_Phdr &h : headers)
      if (h.p_type == type)
        return true;
    return false;
  }

  // The loaded segments that hold code.
  std::vector<const Elf64_Phdr *> loaded_code() const {
    std::vector<const Elf64_Phdr *> code;
    for (const Elf64_Phdr &h : headers)
      if (h.p_type == PT_LOAD && (h.p_flags & PF_X))
        code.push_back(&h);
    return code;
  }
};

TEST_F(Executable, NeedsNoInterpreterOrSharedLibrary) {
  EXPECT_FALSE(has(PT_INTERP));
  for (const Elf64_Phdr &h : headers) {
    if (h.p_type != PT_DYNAMIC)
      continue;
    const std::string_view table = file_bytes(elf, h);
    for (size_t at = 0; at + sizeof(Elf64_Dyn) <= table.size();
         at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn entry;
      std::memcpy(&entry, table.data() + at, sizeof entry);
      if (entry.d_tag == DT_NULL)
        break;
      EXPECT_NE(entry.d_tag, DT_NEEDED) << "needs a shared library";
    }
  }
}

TEST_F(Executable, StackIsNotExecutable) {
  ASSERT_TRUE(has(PT_GNU_STACK)) << "no PT_GNU_STACK: the stack may be "
                                    "executable";
  for (const Elf64_Phdr &h : headers) {
    if (h.p_type == PT_GNU_STACK) {
      EXPECT_FALSE(h.p_flags & PF_X) << "executable stack";
    }
  }
}

TEST_F(Executable, CodeIsNotWritable) {
  for (const Elf64_Phdr *code : loaded_code())
    EXPECT_FALSE(code->p_flags & PF_W)
        << "segment at " << code->p_vaddr << " is writable and executable";
}

// Where the ELF header and the program headers end in the file.
size_t headers_end(std::string_view elf) {
  const Elf64_Ehdr header = elf_header(elf).value_or(Elf64_Ehdr{});
  return std::max<size_t>(sizeof header,
                          header.e_phoff + header.e_phnum * sizeof(Elf64_Phdr));
}

// Neither the ELF headers nor any data are mapped executable: no page of
// the file that holds code holds them too.
TEST_F(Executable, CodeHasPagesOfItsOwn) {
  for (const Elf64_Phdr *code : loaded_code()) {
    EXPECT_GT(code->p_offset / 4096, (headers_end(elf) - 1) / 4096)
        << "code at offset " << code->p_offset
        << " shares a page with the ELF headers";
    for (const Elf64_Phdr &other : headers) {
      if (other.p_type == PT_LOAD && &other != code) {
        EXPECT_FALSE(share_a_file_page(*code, other))
            << "code shares a page with data at " << other.p_vaddr;
      }
    }
  }
}

TEST_F(Executable, MarksRelro) { EXPECT_TRUE(has(PT_GNU_RELRO)) << "no RELRO"; }

// The length of the GNU build-id in the note segments; 0 if there is none.
size_t build_id_size(std::string_view elf,
                     const std::vector<Elf64_Phdr> &headers) {
  const auto align4 = [](size_t n) { return (n + 3) & ~size_t{3}; };
  for (const Elf64_Phdr &h : headers) {
    if (h.p_type != PT_NOTE)
      continue;
    const std::string_view notes = file_bytes(elf, h);
    for (size_t at = 0; at + sizeof(Elf64_Nhdr) <= notes.size();) {
      Elf64_Nhdr note;
      std::memcpy(&note, notes.data() + at, sizeof note);
      const size_t name = at + sizeof note;
      const size_t desc = name + align4(note.n_namesz);
      if (desc + note.n_descsz > notes.size())
        break;
      if (note.n_type == NT_GNU_BUILD_ID &&
          notes.substr(name, note.n_namesz) ==
              std::string_view(ELF_NOTE_GNU, sizeof ELF_NOTE_GNU))
        return note.n_descsz;
      at = desc + align4(note.n_descsz);
    }
  }
  return 0;
}

TEST_F(Executable, CarriesABuildId) {
  EXPECT_EQ(build_id_size(elf, headers), 20u) << "no SHA-1 GNU build-id";
}

} // namespace
