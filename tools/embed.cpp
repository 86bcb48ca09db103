// Build-time generator: turns a page folder, a list of scripts or an icon into
// a C++ source of constant data.
//
//   kv_embed pages   OUT ns::func FOLDER /a.js,/b.js   (scripts whose digests go into the policy)
//
// A subfolder holding modules.txt is one script's sources, not pages: its
// files joined in the listed order are served as /<subfolder>.js.
//   kv_embed scripts OUT ns::func FILE...
//   kv_embed icon    OUT ns::func FILE.png
#include <brotli/encode.h>
#include <png.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& text) {
  std::cerr << "kv_embed: " << text << "\n";
  std::exit(1);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_if_changed(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream s;
    s << in.rdbuf();
    if (s.str() == text) return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) die("cannot write " + path.string());
}

std::string bytes_literal(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size() * 4 + bytes.size() / 20 + 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
    out += ',';
    if (i % 24 == 23) out += '\n';
  }
  return out;
}

std::string string_literal(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n\"\n\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '?':
        out += "\\?";
        break;  // no trigraphs
      default:
        if (c < 0x20 || c >= 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

struct Func {
  std::string ns, name;
};

Func split_func(const std::string& func) {
  auto pos = func.rfind("::");
  if (pos == std::string::npos) return {"", func};
  return {func.substr(0, pos), func.substr(pos + 2)};
}

std::string brotli(const std::string& plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const uint8_t*>(plain.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    die("brotli failed");
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

// Gives every inline <style> element of a page the style-nonce placeholder.
std::string add_style_nonces(const std::string& html) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t at = html.find("<style", pos);
    if (at == std::string::npos) break;
    std::size_t after = at + 6;
    bool is_tag = after < html.size() && (html[after] == '>' || std::isspace(static_cast<unsigned char>(html[after])));
    std::size_t end = html.find('>', after);
    if (!is_tag || end == std::string::npos) {
      out.append(html, pos, after - pos);
      pos = after;
      continue;
    }
    out.append(html, pos, after - pos);
    std::string attrs = html.substr(after, end - after);
    if (attrs.find("nonce=") == std::string::npos) out += " nonce=\"__KV_STYLE_NONCE__\"";
    pos = after;
  }
  out.append(html, pos, std::string::npos);
  return out;
}

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  std::string item;
  while (std::getline(s, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

// The modules of `dir` joined byte for byte in the order modules.txt gives.
// Every file of the folder must be listed, so a new module is not left out.
std::string assemble(const fs::path& dir) {
  std::istringstream list(read_file(dir / "modules.txt"));
  std::vector<std::string> names;
  for (std::string name; std::getline(list, name);) {
    if (name.empty() || name[0] == '#') continue;
    if (name.find('/') != std::string::npos || name[0] == '.' || !fs::is_regular_file(dir / name))
      die("modules.txt of " + dir.string() + " lists " + name + ", which is not a file beside it");
    if (std::find(names.begin(), names.end(), name) != names.end())
      die("modules.txt of " + dir.string() + " lists " + name + " twice");
    names.push_back(name);
  }
  if (names.empty()) die("modules.txt of " + dir.string() + " lists no module");
  for (const auto& e : fs::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name != "modules.txt" && std::find(names.begin(), names.end(), name) == names.end())
      die(dir.string() + " holds " + name + ", which modules.txt does not list");
  }
  std::string out;
  for (const auto& name : names) out += read_file(dir / name);
  return out;
}

int pages(const fs::path& out_path, const Func& f, const fs::path& folder, const std::string& scripts_arg) {
  std::map<std::string, std::string> plain;  // sorted by path
  if (!fs::is_directory(folder)) die("no page folder " + folder.string());
  std::map<std::string, std::string> assembled;
  for (auto it = fs::recursive_directory_iterator(folder, fs::directory_options::none);
       it != fs::recursive_directory_iterator(); ++it) {
    const auto& e = *it;
    auto rel = fs::relative(e.path(), folder).generic_string();
    if (rel.empty() || rel[0] == '.' || rel.find("/.") != std::string::npos) continue;
    if (e.is_directory() && fs::is_regular_file(e.path() / "modules.txt")) {
      assembled["/" + rel + ".js"] = assemble(e.path());
      it.disable_recursion_pending();
      continue;
    }
    if (!e.is_regular_file()) continue;
    std::string bytes = read_file(e.path());
    if (rel.ends_with(".html")) bytes = add_style_nonces(bytes);
    plain["/" + rel] = std::move(bytes);
  }
  for (auto& [path, bytes] : assembled)
    if (!plain.emplace(path, std::move(bytes)).second) die(path + " is both a file and a modules folder");

  std::ostringstream o;
  o << "// Generated by kv_embed from " << folder.filename().string() << "/. Do not edit.\n"
    << "#include \"config/page_table.h\"\n\nnamespace {\n";
  int i = 0;
  for (const auto& [path, bytes] : plain)
    o << "const unsigned char d" << i++ << "[] = {\n" << bytes_literal(brotli(bytes)) << "};\n";
  o << "const kv::config::PageEntry entries[] = {\n";
  i = 0;
  for (const auto& [path, bytes] : plain) {
    o << "  {" << string_literal(path) << ", {d" << i << ", sizeof d" << i << "}, " << bytes.size() << "u},\n";
    ++i;
  }
  if (plain.empty()) o << "  {\"\", {}, 0u},\n";  // arrays may not be empty
  o << "};\n";
  std::vector<std::string> digests;
  for (const auto& script : split_commas(scripts_arg)) {
    auto it = plain.find(script);
    if (it == plain.end()) die("listed script " + script + " is not in " + folder.string());
    digests.push_back(sha256_source(it->second));
  }
  o << "const std::string_view script_digests[] = {";
  for (const auto& d : digests) o << string_literal(d) << ", ";
  if (digests.empty()) o << "\"\"";
  o << "};\n";
  // No page carries an inline script, so each HTML page's own list is empty.
  o << "const kv::config::PageDigests page_digests[] = {";
  bool any_html = false;
  for (const auto& [path, bytes] : plain)
    if (path.ends_with(".html")) {
      o << "{" << string_literal(path) << ", {}}, ";
      any_html = true;
    }
  if (!any_html) o << "{\"\", {}}";
  o << "};\n}  // namespace\n\n";
  if (!f.ns.empty()) o << "namespace " << f.ns << " {\n";
  o << "const kv::config::PageTableData& " << f.name << "() {\n"
    << "  static const kv::config::PageTableData table{std::span(entries, " << plain.size()
    << "u), std::span(script_digests, " << digests.size() << "), std::span(page_digests, "
    << (any_html ? "std::size(page_digests)" : "0u") << ")};\n"
    << "  return table;\n}\n";
  if (!f.ns.empty()) o << "}  // namespace " << f.ns << "\n";
  write_if_changed(out_path, o.str());
  return 0;
}

int scripts(const fs::path& out_path, const Func& f, const std::vector<std::string>& files) {
  std::ostringstream o;
  o << "// Generated by kv_embed. Do not edit.\n#include <span>\n#include <string_view>\n\nnamespace {\n";
  if (files.empty()) die("no scripts to embed");
  o << "const std::string_view texts[] = {\n";
  for (const auto& file : files) {
    if (!fs::is_regular_file(file)) die("script " + file + " is missing");
    o << string_literal(read_file(file)) << ",\n";
  }
  o << "};\n}  // namespace\n\n";
  if (!f.ns.empty()) o << "namespace " << f.ns << " {\n";
  o << "std::span<const std::string_view> " << f.name << "() { return texts; }\n";
  if (!f.ns.empty()) o << "}  // namespace " << f.ns << "\n";
  write_if_changed(out_path, o.str());
  return 0;
}

int icon(const fs::path& out_path, const Func& f, const fs::path& png_path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png_path.c_str())) die("cannot decode " + png_path.string());
  image.format = PNG_FORMAT_RGBA;
  std::string pixels(PNG_IMAGE_SIZE(image), '\0');
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) die("cannot decode " + png_path.string());
  std::ostringstream o;
  o << "// Generated by kv_embed from " << png_path.filename().string() << ". Do not edit.\n"
    << "#include \"config/icon_data.h\"\n\nnamespace {\nconst unsigned char pixels[] = {\n"
    << bytes_literal(pixels) << "};\n}  // namespace\n\n";
  if (!f.ns.empty()) o << "namespace " << f.ns << " {\n";
  o << "kv::config::IconView " << f.name << "() { return {" << image.width << "u, " << image.height
    << "u, pixels}; }\n";
  if (!f.ns.empty()) o << "}  // namespace " << f.ns << "\n";
  write_if_changed(out_path, o.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) die("libsodium failed to start");
  if (argc < 4) die("usage: kv_embed pages|scripts|icon OUT ns::func ...");
  std::string mode = argv[1];
  fs::path out = argv[2];
  Func f = split_func(argv[3]);
  if (mode == "pages" && argc >= 5) return pages(out, f, argv[4], argc >= 6 ? argv[5] : "");
  if (mode == "scripts") return scripts(out, f, std::vector<std::string>(argv + 4, argv + argc));
  if (mode == "icon" && argc == 5) return icon(out, f, argv[4]);
  die("bad arguments");
}
