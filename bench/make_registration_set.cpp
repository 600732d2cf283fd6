// Writes the registration test set to a folder, for the side-by-side script with peer tools:
//   make_registration_set FOLDER
// gives FOLDER/NAME.png (or .jpg), NAME-red/green/blue.png or NAME-strip.png per case, and
// FOLDER/manifest.jsonl with one line per case: name, form, files and the true moves.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "formats/formats.h"
#include "registration_set.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: make_registration_set FOLDER [--large WxH]\n";
    return 2;
  }
  IERegisterFormats();
  const std::string folder = argv[1];
  std::filesystem::create_directories(folder);
  std::vector<regset::Case> cases;
  if (argc == 4 && std::string(argv[2]) == "--large") {
    int w = 0, h = 0;
    if (std::sscanf(argv[3], "%dx%d", &w, &h) != 2 || w < 64 || h < 64) {
      std::cerr << "make_registration_set: --large needs WxH\n";
      return 2;
    }
    cases.push_back(regset::MakeLargeCase(w, h));
    if (!cases.back().picture) {
      std::cerr << "make_registration_set: no source photograph found\n";
      return 1;
    }
  } else {
    cases = regset::MakeCases();
  }
  std::ofstream manifest(folder + "/manifest.jsonl", std::ios::app);
  for (const auto& c : cases) {
    const auto files = regset::WriteCase(c, folder);
    if (files.empty()) {
      std::cerr << "make_registration_set: cannot write " << c.name << "\n";
      return 1;
    }
    manifest << "{\"name\":\"" << c.name << "\",\"form\":\"" << regset::FormName(c.form) << "\",\"files\":[";
    for (size_t i = 0; i < files.size(); ++i)
      manifest << (i ? "," : "") << "\"" << std::filesystem::path(files[i]).filename().string() << "\"";
    manifest << "],\"truth\":{\"red\":[" << c.truth[0].dx << "," << c.truth[0].dy
             << "],\"green\":[0,0],\"blue\":[" << c.truth[2].dx << "," << c.truth[2].dy << "]}}\n";
  }
  std::cout << cases.size() << " cases written to " << folder << "\n";
  return 0;
}
