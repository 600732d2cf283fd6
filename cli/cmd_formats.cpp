/*
 * Implements the formats command, which prints one fixed-width table row per entry of the format
 * registry, in registry order. Entries registered from outside report reading and writing by
 * whether they carry their own functions. Internal entries with a format record ask
 * IEFormatAbilities for read, write and a note, and ask the record for write depths and page
 * support. Internal entries without a record keep "no", "no codec" and "-".
 */
#include <cstdio>
#include <iostream>
#include <string>

#include "cli/clicore.h"
#include "cli/commands.h"
#include "io/ieformatrecord.h"
#include "io/ieioformats.h"

namespace {
const char* kFormatsHelp =
    "usage: rgbchan formats\n"
    "\n"
    "Lists the format registry in its order: id, name, whether this build reads and writes the\n"
    "format, the depths (bits per pixel) its writer produces, whether a file may hold several\n"
    "pages or frames, and the extensions. Formats the registry knows but this build has no codec\n"
    "for say \"no codec\".\n";

// Joins the depths with commas, e.g. {1, 4, 8, 24} gives "1,4,8,24"; an empty list gives "-".
std::string Depths(const std::vector<int>& bits) {
  std::string out;
  for (int b : bits) out += (out.empty() ? "" : ",") + std::to_string(b);
  return out.empty() ? "-" : out;
}
}  // namespace

int RunFormatsCommand(const std::vector<std::string>& args) {
  if (cli::WantsHelp(args)) {
    std::cout << kFormatsHelp;
    return 0;
  }
  // Any argument, even an unknown option, is a usage error.
  if (!args.empty()) {
    std::cerr << "rgbchan formats: takes no arguments\n" << kFormatsHelp;
    return 2;
  }
  // The widths match the row format below so the columns line up; a longer value pushes the later
  // columns right.
  std::printf("%-5s %-30s %-5s %-5s %-20s %-5s %s\n", "ID", "NAME", "READ", "WRITE", "WRITES BITS", "PAGES",
              "EXTENSIONS");
  for (int i = 0; i < IEFileFormatCount(); ++i) {
    const TIEFileFormatInfo* e = IEGetFileFormat(i);
    const char* read = "no";
    const char* write = "no";
    // These defaults stand for an internal format that has no format record.
    std::string depths = "no codec";
    const char* pages = "-";
    std::string name = e->FullName;
    if (!e->InternalFormat) {
      // Registered from outside with its own functions.
      read = e->ReadFunction ? "yes" : "no";
      write = e->WriteFunction ? "yes" : "no";
      depths = "-";
    } else if (const TIEFormatRecord* r = IEFindFormatRecord(e->FileType)) {
      // Asks a codec loaded on first use (HEIF, AVIF) what it can do here.
      const TIEFormatAbilities can = IEFormatAbilities(e->FileType);
      read = can.Read ? "yes" : "no";
      write = can.Write ? "yes" : "no";
      // The ability note is appended to the name, e.g. "Name (note)".
      if (!can.Note.empty()) name += " (" + can.Note + ")";
      // A record with WriteView prints "layers" in place of a list of bit depths.
      depths = r->WriteView ? "layers" : Depths(r->WriteBitsPerPixel);
      pages = r->MultiPage ? "many" : "one";
    }
    std::printf("%-5d %-30s %-5s %-5s %-20s %-5s %s\n", e->FileType, name.c_str(), read, write,
                depths.c_str(), pages, e->Extensions.c_str());
  }
  return 0;
}
