// paks: entry point, the command table with each command's options and help
// text, and the command-line parser shared by every command.
#include "kit/sys_fault.h"
#include "tools/paks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One option a command accepts, matched by its exact spelling in parse and expand_file_options;
// takes_value decides whether parse reads a value attached to the word or from the next word.
struct OptionEntry {
  const char* name;
  bool takes_value;
  // Checked only for options that take a value: without it, parse refuses a second occurrence. A
  // flag that takes no value may appear any number of times and is simply recorded again.
  bool repeatable = false;  // each value counts (--base); others are given once
  // Read only by expand_file_options, which replaces such an option's value by the files its
  // wildcard matches. In the table only the two --base entries set takes_value, repeatable and
  // files together.
  bool files = false;       // repeatable values that name real files: wildcards expanded
};

// A row of the command table: main finds it by name, parse checks the positional count against
// min_positional and max_positional and the options against options, and run then gets the parsed
// arguments.
struct CommandEntry {
  const char* name;
  // Called by main only after parsing, wildcard expansion and the name settings have succeeded;
  // its return value becomes the exit code unless the final flush of stdout fails.
  int (*run)(const PaksArgs&);
  int min_positional;
  // For example, add is 2 and -1: ARCHIVE plus at least one PATH, with no upper bound; mkupdate is
  // 0 and 0, so all of its inputs come as options.
  int max_positional;  // -1: no limit
  std::vector<OptionEntry> options;
  const char* help;
};

// Printed to stderr with exit PAKS_USAGE when no command is given, and to stdout with exit PAKS_OK
// for paks --help, -h, /? or help.
const char* const TOOL_HELP =
    "usage: paks COMMAND [ARGS...]\n"
    "       paks COMMAND --help   (or /?)\n"
    "       paks --version\n"
    "\n"
    "Archives (\"PAKS\" files):\n"
    "  create    ARCHIVE --drives FIRST[-LAST] [--tag N] [--compress-dir]\n"
    "  list      ARCHIVE [--all | --tree]\n"
    "  add       ARCHIVE PATH... [-C DIR] [--prefix FOLDER\\] [--name PACKED_NAME] [--blob]\n"
    "  cat       ARCHIVE NAME\n"
    "  extract   ARCHIVE [PATTERN...] [-C DIR] [--stored]\n"
    "  extract   PACKAGE.exe [-C DIR] [--base OLD_PACK]\n"
    "  rm        ARCHIVE NAME|PATTERN...\n"
    "  mv        ARCHIVE NAME NEWNAME\n"
    "  compact   ARCHIVE\n"
    "  tag       ARCHIVE\n"
    "  append    EXE ARCHIVE\n"
    "  verify    ARCHIVE [--ca FILE] [--base OLD_PACK ...]\n"
    "Update packages:\n"
    "  mkupdate  --updater EXE --game NEW_GAME_EXE --pack NEW_UPDATE_PACK -o OUT.exe [--level N]\n"
    "            [--marker @:\\NAME] [--title TEXT] [--base OLD_PACK ...]\n"
    "            [--sign CERT --key KEY [--pass-file FILE] [--timestamp URL]]\n"
    "  mkupdate  --updater EXE --feed URL --feed-key NAME.pub -o OUT.exe [--title TEXT]\n"
    "  apply     PACKAGE.exe GAMEDIR\n"
    "            --online FEED_URL --feed-key NAME.pub GAMEDIR\n"
    "  hash      PACK...\n"
    "Online updates:\n"
    "  keygen    NAME [--pass-file FILE]\n"
    "  publish   SITE PACKAGE.exe... --key NAME.key [--pass-file FILE]\n"
    "\n"
    "A packed NAME is the name as stored, such as #:\\data\\a.bin, matched without\n"
    "regard to the case of ASCII letters; a NAME without a drive prefix gets the\n"
    "archive's first drive ('@' for an archive on '?-@': names cannot hold the\n"
    "wildcards '?' and '*').\n"
    "\n"
    "Packed names are GBK (code page 936), as the game reads them. File names,\n"
    "NAMEs and what paks prints are in the locale's charset (UTF-8 in the C\n"
    "locale) and converted at the edges; a name with no GBK form is refused.\n"
    "Options of every command: --codepage CHARSET names the local charset\n"
    "(--utf8 is --codepage UTF-8); --raw-names keeps names as bytes. The Windows\n"
    "build speaks the ANSI code page and converts nothing.\n"
    "\n"
    "An option that takes a value is given once (--base may be repeated). '*'\n"
    "and '?' in the last part of a real file's path (add, hash, --base) are\n"
    "expanded by paks itself, as the Windows shell leaves them (and a POSIX\n"
    "shell leaves them when quoted); a file whose name holds them is taken as\n"
    "it is.\n"
    "\n"
    "Exit codes: 0 done, 1 failed, 2 usage; apply: 0 done, 3 already applied,\n"
    "4 package damaged, 5 failed, 6 the game's pack matches no delta's base,\n"
    "7 the feed or package could not be fetched.\n"
    "add, extract, mkupdate and apply stopped at a safe point by a signal: 130\n"
    "(Ctrl+C, SIGINT), 143 (SIGTERM); what was done so far stays whole.\n";

// The table is a function-local static built on the first call and kept for the whole run. That is
// why find_command and find_option can hand out pointers into it that stay valid while the command
// runs.
const std::vector<CommandEntry>& commands() {
  static const std::vector<CommandEntry> table = {
      {"create", paks_create, 1, 1, {{"--drives", true}, {"--tag", true}, {"--compress-dir", false}},
       "usage: paks create ARCHIVE --drives FIRST[-LAST] [--tag N] [--compress-dir]\n"
       "\n"
       "Creates a new, empty archive answering to the drive characters FIRST to\n"
       "LAST, given as themselves: --drives '#' or --drives '?-@'. --tag stores a\n"
       "32-bit value in the header (decimal or 0x hex, default 0); --compress-dir\n"
       "keeps the directory LZW-compressed. An existing ARCHIVE is not replaced.\n"},
      {"list", paks_list, 1, 1, {{"--all", false}, {"--tree", false}},
       "usage: paks list ARCHIVE [--all | --tree]\n"
       "\n"
       "One line per packed file in directory order: size, data offset (from the\n"
       "archive's start) and name, separated by tabs. --all adds deleted records\n"
       "as SIZE<TAB>OFFSET<TAB>-<TAB>deleted. --tree shows the packed files as a\n"
       "tree instead, sorted by name without regard to case: a line per folder\n"
       "(ending in '\\', spelled as its first name spells it) and a line per file\n"
       "(NAME<TAB>SIZE), each level indented two spaces further. ARCHIVE may be\n"
       "an executable (name ending in .exe) that carries an archive; for an update\n"
       "package two lines follow: PACKAGE: marker NAME, PACKAGE: title TEXT.\n"},
      {"add", paks_add, 2, -1, {{"-C", true}, {"--prefix", true}, {"--name", true}, {"--blob", false}},
       "usage: paks add ARCHIVE PATH... [-C DIR] [--prefix FOLDER\\] [--name PACKED_NAME] [--blob]\n"
       "\n"
       "Adds files, and every file below the folders given, replacing packed files\n"
       "of the same names; '*' and '?' in a PATH's last part are expanded (in\n"
       "DIR). A file's packed name is the archive's first drive (or the next one\n"
       "when that is '?') and its path relative to DIR (-C; default the current\n"
       "folder) with '\\' between the parts: -C game data/maps gives\n"
       "#:\\data\\maps\\... for the files below game/data/maps. A PATH outside DIR\n"
       "(absolute, or climbing with \"..\") is named from its last part. --prefix\n"
       "puts the names under a folder inside the archive: --prefix 'DATA\\'.\n"
       "Files go in sorted by packed name. Symbolic links are followed only to\n"
       "files inside the tree. File names are converted to GBK (see paks --help);\n"
       "a name that has no GBK form, would be longer than 39 bytes, holds '*' or\n"
       "'?', or equals another new name without regard to case is refused, and\n"
       "then nothing is added. So is a name extract could not write back: a part\n"
       "that is \"..\" or only dots, an empty part, a trailing '\\', a control\n"
       "character, ':' after the drive, or a GBK character whose second byte is\n"
       "0x5C (read as a folder separator); --name, --prefix\n"
       "and mv keep the same rule. --name gives the packed name of a single FILE.\n"
       "--blob stores each file as a packed blob (u32 unpacked size, u32 packed\n"
       "size, zlib stream), the form update packages use.\n"},
      {"cat", paks_cat, 2, 2, {},
       "usage: paks cat ARCHIVE NAME\n"
       "\n"
       "Writes the bytes of the packed file NAME to standard output.\n"},
      {"extract", paks_extract, 1, -1, {{"-C", true}, {"--base", true}, {"--stored", false}},
       "usage: paks extract ARCHIVE [PATTERN...] [-C DIR] [--stored]\n"
       "       paks extract PACKAGE.exe [-C DIR] [--base OLD_PACK]\n"
       "\n"
       "Writes packed files into DIR (default: the current folder), each under its\n"
       "name without the drive prefix (#:\\data\\a.bin becomes DIR/data/a.bin).\n"
       "PATTERNs select names with the archive's wildcards ('*' up to the next\n"
       "'.', '?' one byte); without any, every packed file is written. A name that\n"
       "could not be written back safely (see paks add --help) is refused on a line\n"
       "of its own and the rest is extracted; the last line then says N of M files\n"
       "extracted, and the exit code is 1. A PATTERN that matches nothing stops\n"
       "the command before anything is written. Files are not flushed one by one.\n"
       "\n"
       "An update package comes out as players get it: DIR/Torvane.EXE and\n"
       "DIR/TorvUpd.pak, inflated, each named only once both are complete. A\n"
       "package that carries the pack only as deltas needs the pack a player\n"
       "has, --base OLD_PACK: the delta made for it gives the new pack (paks list\n"
       "shows each delta's base, paks hash a pack's own). Without one, or with a\n"
       "pack that no delta was made for, nothing is written. --stored writes the\n"
       "package's records as stored instead (zlib blobs, deltas, settings).\n"},
      {"rm", paks_rm, 2, -1, {},
       "usage: paks rm ARCHIVE NAME|PATTERN...\n"
       "\n"
       "Deletes packed files: each NAME, and every name a PATTERN matches with the\n"
       "archive's wildcards ('*' up to the next '.', or everything when last; '?'\n"
       "one byte): paks rm game.pak '#:\\maps\\*.*'. Their bytes stay in the\n"
       "archive until compact. Nothing is deleted when any NAME is missing or any\n"
       "PATTERN matches nothing.\n"},
      {"mv", paks_mv, 3, 3, {},
       "usage: paks mv ARCHIVE NAME NEWNAME\n"
       "\n"
       "Renames a packed file within its folder (#:\\data\\a.bin to #:\\data\\b.bin).\n"
       "NEWNAME may be a full packed name in the same folder or a bare file name.\n"},
      {"compact", paks_compact, 1, 1, {},
       "usage: paks compact ARCHIVE\n"
       "\n"
       "Rewrites a stand-alone archive without its deleted records and dead bytes.\n"
       "The old archive is kept beside it with the extension .BAK (game.pak gives\n"
       "game.BAK); a backup already there is never overwritten: it moves to the\n"
       "first free game.1.BAK, game.2.BAK, ..., so game.BAK is always the archive\n"
       "as it was before the last compact.\n"},
      {"tag", paks_tag, 1, 1, {},
       "usage: paks tag ARCHIVE\n"
       "\n"
       "Prints the archive's tag (decimal).\n"},
      {"append", paks_append, 2, 2, {},
       "usage: paks append EXE ARCHIVE\n"
       "\n"
       "Appends a stand-alone ARCHIVE to the executable EXE (name ending in .exe)\n"
       "with the trailer that lets the executable be mounted as the archive.\n"
       "A signed EXE is refused: appending would break its signature (append to\n"
       "the unsigned program, then sign the result).\n"},
      {"verify", paks_verify, 1, 1, {{"--ca", true}, {"--base", true, true, true}},
       "usage: paks verify ARCHIVE [--ca FILE] [--base OLD_PACK ...]\n"
       "\n"
       "Mounts the archive and reports each problem; exit 1 if there is any. It\n"
       "checks that every packed file lies inside the data area and overlaps no\n"
       "other (an empty file takes no bytes and overlaps nothing), that every live\n"
       "record has a name on the archive's drives, and that every name is one\n"
       "extract can write back (the rule of paks add --help).\n"
       "An update package is checked whole: its updater must be a program (PE or\n"
       "ELF) without an appended archive or signature, each full blob must\n"
       "inflate to its size and checksum, each delta must be sound in structure,\n"
       "inserted data and body hash; with --base OLD_PACK (given once or more) the\n"
       "delta made for that pack is applied to it and its result checked against\n"
       "the hash it names.\n"
       "For an executable it also reports whether it carries a code signature and,\n"
       "when osslsigncode is installed, its verdict on the signature (a failed\n"
       "verdict is a problem); --ca names certificates (PEM) to trust besides the\n"
       "system's, such as the root of the maker's own signing certificate. For an\n"
       "update package it shows its marker and title; settings that cannot be read\n"
       "are a problem.\n"},
      {"mkupdate", paks_mkupdate, 0, 0,
       {{"--updater", true}, {"--game", true}, {"--pack", true}, {"-o", true}, {"--level", true},
        {"--sign", true}, {"--key", true}, {"--pass-file", true}, {"--timestamp", true},
        {"--marker", true}, {"--title", true}, {"--base", true, true, true}, {"--feed", true},
        {"--feed-key", true}},
       "usage: paks mkupdate --updater EXE --game NEW_GAME_EXE --pack NEW_UPDATE_PACK\n"
       "                     -o OUT.exe [--level N] [--marker @:\\NAME] [--title TEXT]\n"
       "                     [--base OLD_PACK [--base OLDER_PACK ...]]\n"
       "                     [--sign CERT --key KEY [--pass-file FILE] [--timestamp URL]]\n"
       "\n"
       "Builds an update package: a copy of the updater EXE carrying an archive on\n"
       "drive '#' with #:\\Torvane.exe and #:\\TorvUpd.pak stored as packed blobs\n"
       "(zlib level N, 0-9, default zlib's own). NEW_UPDATE_PACK must be an archive\n"
       "answering to drive '@' that holds the package's marker, which stops the\n"
       "update from applying again. The output is checked by mounting it and\n"
       "inflating both files before it replaces OUT.exe. Files are deflated and\n"
       "checked piece by piece, so memory stays small whatever their size; each\n"
       "file and the whole package hold at most 2147483647 bytes.\n"
       "\n"
       "A series of updates: --marker names this update's marker, a packed name on\n"
       "drive '@' such as @:\\UPDATE1.TXT (default @:\\UPDATE0.TXT); --title the\n"
       "updater's window title, 1 to 127 bytes once in GBK, without ';' or '//'\n"
       "(default: the title of the first update, Zanthor V1.01). Either option stores both\n"
       "in the package as #:\\TorvUpd.ini, which the updater reads before it shows\n"
       "anything; without them the package is what it always was. Each update pack\n"
       "keeps every earlier marker of the series, so an older package finds its\n"
       "own and says it was applied: mkupdate warns when the pack holds none.\n"
       "\n"
       "Delta packages: each --base names an earlier update pack the players may\n"
       "have. The package then carries, instead of the full pack, a delta per base\n"
       "(#:\\TorvUpd.d01, #:\\TorvUpd.d02, ... in the order given): the new pack as\n"
       "copies of the old one's bytes and deflated new bytes, found wherever they\n"
       "moved. Each delta is applied to its base once before the package is\n"
       "written and must give the new pack exactly. A delta no smaller than the\n"
       "full pack is left out and the package carries the full pack as well (a\n"
       "note on stdout says so). The updater hashes the player's pack and applies\n"
       "the delta made for it; a pack that matches no base gets the full pack when\n"
       "there is one, else the report that the game's files are damaged (apply\n"
       "exit 6), with nothing written. Memory: about 40 bytes per 2 KiB of each\n"
       "base (20 MB for a 1 GiB pack) plus a few MB.\n"
       "\n"
       "--sign signs the finished package with osslsigncode (Debian package\n"
       "osslsigncode), so that Windows trusts it as a download: CERT holds the\n"
       "code-signing certificate (PEM or DER), KEY its private key; the key's\n"
       "passphrase, if any, is read from FILE (never give it on a command line);\n"
       "--timestamp has the signature time-stamped by that RFC 3161 server so it\n"
       "stays valid after the certificate expires. The signed package is checked\n"
       "again before it replaces OUT.exe. EXE must be an unsigned Windows program.\n"
       "\n"
       "An online updater: mkupdate --updater EXE --feed URL --feed-key NAME.pub\n"
       "-o OUT.exe [--title TEXT] builds the updater with settings only (the feed's\n"
       "URL and the title in #:\\TorvUpd.ini, the public key from paks keygen as\n"
       "#:\\TorvFeed.pub) and no game or pack: it fetches them from the site that\n"
       "paks publish made. URL is http:// or https://, a host and the feed's file,\n"
       "below 1024 bytes, without blanks, ';', '?', '#' or a second \"//\".\n"},
      {"keygen", paks_keygen, 1, 1, {{"--pass-file", true}},
       "usage: paks keygen NAME [--pass-file FILE]\n"
       "\n"
       "Makes the key pair that signs an update site's feed: NAME.key, the private\n"
       "key (PKCS#8 PEM, readable by its owner alone, encrypted when FILE's first\n"
       "line gives a passphrase), and NAME.pub, the public key that paks mkupdate\n"
       "--feed-key puts in the online updater. An existing NAME.key or NAME.pub is\n"
       "never overwritten. Keep NAME.key off the site and off shared machines: who\n"
       "holds it can make every player's updater install what they like. The\n"
       "Windows build only verifies and says so.\n"},
      {"publish", paks_publish, 2, -1, {{"--key", true}, {"--pass-file", true}},
       "usage: paks publish SITE PACKAGE.exe... --key NAME.key [--pass-file FILE]\n"
       "\n"
       "Adds releases to the folder SITE (made when missing), to be uploaded as\n"
       "it is to any static host. Each PACKAGE (from paks mkupdate) gives one\n"
       "release, in the order given, after those the feed holds: a full package\n"
       "that a player on any pack can use, and a package per delta, each with\n"
       "only the delta for its base, so a player downloads only what the\n"
       "installed pack needs. A package made with --base carries deltas only:\n"
       "pass the package made without --base for the same marker too; packages\n"
       "of one marker make one release. Files are named after their content\n"
       "(TorvUpd-<marker's digits>-<8 hex digits of SHA-256>.exe) and never\n"
       "replaced. Then SITE/feed.ini.sig (the feed's signature, 384 bytes) and\n"
       "SITE/feed.ini (the feed: each release's marker, title, files, sizes and\n"
       "SHA-256) are replaced, each in one step, the feed last. A release\n"
       "already in the feed is left as it is when its package is the same, and\n"
       "refused otherwise (a published release never changes). NAME.key must be\n"
       "readable by its owner alone; its passphrase comes from FILE's first\n"
       "line. When NAME.pub lies beside it, the signature is checked with it.\n"},
      {"hash", paks_hash, 1, -1, {},
       "usage: paks hash PACK...\n"
       "\n"
       "Prints the size and hash of each file as PACK: N bytes (HASH), the form in\n"
       "which paks list shows the base of each delta of an update package (base N\n"
       "bytes (HASH)): a player's TorvUpd.pak gets the delta whose base it\n"
       "matches. '*' and '?' in a PACK's last part are expanded.\n"},
      {"apply", paks_apply, 1, 2, {{"--online", true}, {"--feed-key", true}},
       "usage: paks apply PACKAGE.exe GAMEDIR\n"
       "       paks apply --online FEED_URL --feed-key NAME.pub GAMEDIR\n"
       "\n"
       "Runs the update procedure from PACKAGE.exe on the game folder GAMEDIR\n"
       "(which holds Torvane.EXE), without any window, with the package's own\n"
       "marker. Prints the package's window title, the outcome's report text\n"
       "(both in the local charset, as names are shown) and its name. Exit code\n"
       "0 UPD_DONE, 3 UPD_ALREADY_APPLIED, 4 UPD_PACKAGE_DAMAGED (also a stored\n"
       "file that fails its checks; nothing is replaced then), 6 UPD_GAME_DAMAGED\n"
       "(the package carries deltas only and the game folder's TorvUpd.pak is\n"
       "none of their bases; nothing is written),\n"
       "5 UPD_FAILED (also too little room on the disk for both new\n"
       "files; nothing is written then), 1 when it did not run, 130 (Ctrl+C) or\n"
       "143 (SIGTERM) when stopped before the replaces, with the game folder as it\n"
       "was. A terminal on stderr shows the progress.\n"
       "\n"
       "--online runs the online updater's procedure instead: fetches the signed\n"
       "feed at FEED_URL (written by paks publish) and its signature FEED_URL.sig,\n"
       "verifies it with the public key NAME.pub (from paks keygen), downloads the\n"
       "delta package made for the game's TorvUpd.pak, or else the full package,\n"
       "into GAMEDIR\\TorvUpd.part (resumed by the next run after a cut or a\n"
       "signal), checks its size and SHA-256 against the feed and applies it.\n"
       "Exit codes as above, and 7 when the feed or the package could not be\n"
       "fetched (no connection, a time-out, a server error).\n"},
  };
  // Each call returns the same table, so iteration order is the order of the rows above, and the
  // first row with a matching name is the one used.
  return table;
}

// A linear search with an exact, case-sensitive comparison, so "List" is not "list". It returns
// nullptr for an unknown name, which main and the help path turn into a usage error.
const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& c : commands())
    if (name == c.name) return &c;
  return nullptr;
}

// Searches only the command's own options. The global options (--help, --utf8, --raw-names,
// --codepage) are handled in parse before this lookup, so they are never found here. Spelling is
// exact: "-C" and "-c" are different options.
const OptionEntry* find_option(const CommandEntry& c, std::string_view name) {
  for (const OptionEntry& o : c.options)
    if (name == o.name) return &o;
  return nullptr;
}

// Options every command takes besides its own.
constexpr const char* GLOBAL_OPTIONS[] = {"--help", "--utf8", "--raw-names", "--codepage"};

// A single-dash word that is a long option with one dash too few: the
// option it stands for ("--marker" for -marker or -marker=X), or empty.
std::string long_option_meant(const CommandEntry& c, std::string_view word) {
  // Needs at least three characters, one leading dash and not two. Short options such as "-o" or
  // "-C" (two characters) and any "--" word are never taken as a misspelt long option.
  if (word.size() < 3 || word[0] != '-' || word[1] == '-') return {};
  // The word is cut at its first '='; without one, find returns npos and substr keeps the whole
  // word. Example: "-marker=X" gives "-marker", and the added dash makes "--marker".
  std::string meant = "-" + std::string(word.substr(0, word.find('=')));
  // For mkupdate, "--marker" is in its table, so the suggestion is returned; for a command without
  // that option the global list is tried next, so "-utf8" still suggests "--utf8".
  if (find_option(c, meant)) return meant;
  for (const char* g : GLOBAL_OPTIONS)
    if (meant == g) return meant;
  return {};
}

// "/?" asks for help, as Windows programs take it. Also where the shell
// leaves it to paks (POSIX): no one keeps a file named '?' in the root
// folder, a path that means it can be written "/./?", and paks reads '?'
// in a real path as a wildcard in any case.
bool asks_help(std::string_view word) { return word == "--help" || word == "-h" || word == "/?"; }

// Parses the words after the command. PAKS_OK with a filled args, a usage
// error, or -1 when help was asked for (printed here). An option that takes
// one value is given once: a second one is refused rather than one of the
// two silently dropped.
int parse(const CommandEntry& c, int argc, char** argv, PaksArgs* args) {
  // Recorded before any word is looked at, so the command name is set even when parsing stops
  // early with help or an error.
  args->command = c.name;
  // Set by a bare "--". After it every word is positional, even one that starts with '-' or spells
  // --help, so a file named "-x" can be passed as "-- -x".
  bool options_end = false;
  for (int i = 0; i < argc; ++i) {
    std::string word = argv[i];
    // Checked before anything else, so "paks add --help" prints add's help even though its
    // required arguments are missing. The return of -1 makes main exit with PAKS_OK. A word taken
    // as an option's value is skipped by ++i and never reaches this check.
    if (!options_end && asks_help(word)) {
      std::fputs(c.help, stdout);
      return -1;
    }
    // A lone "-" is shorter than two characters and so becomes a positional argument, as does
    // every word that does not start with '-'.
    if (options_end || word.size() < 2 || word[0] != '-') {
      args->positional.push_back(word);
      continue;
    }
    if (word == "--") {
      options_end = true;
      continue;
    }
    // The global flags only set a field, so repeating them does no harm; paks_set_names reads the
    // fields in main after parsing.
    if (word == "--utf8") {
      args->utf8 = true;
      continue;
    }
    if (word == "--raw-names") {
      args->raw_names = true;
      continue;
    }
    // "--codepage" is exactly ten characters, so any longer word that matched here has the
    // "--codepage=" form. Example: "--codepage=GBK" takes "GBK" from index 11.
    if (word == "--codepage" || word.compare(0, 11, "--codepage=") == 0) {
      // Refuses a second --codepage as soon as the first one has stored a non-empty value; an
      // empty value never gets that far, because the check below stops parsing.
      if (!args->codepage.empty()) return paks_usage_error(c.name, "--codepage given twice; give it once");
      if (word.size() > 10) {
        args->codepage = word.substr(11);
      } else if (i + 1 < argc) {
        // In the separate form the next word is taken as the value whatever it looks like, even
        // when it starts with '-'.
        args->codepage = argv[++i];
      } else {
        return paks_usage_error(c.name, "--codepage needs a value");
      }
      // Catches "--codepage=" with nothing after the '=', and an empty next word, which the steps
      // above would otherwise accept as a value.
      if (args->codepage.empty()) return paks_usage_error(c.name, "--codepage needs a value");
      continue;
    }
    // Splits the word into a name and an optional value. A long option splits at its first '='
    // ("--tag=0x10" gives "--tag" and "0x10"); a long option without '=' is all name, and its
    // value, if it takes one, comes from the next word.
    std::string name = word;
    std::string value;
    bool attached = false;
    if (word.compare(0, 2, "--") == 0) {
      size_t eq = word.find('=');
      if (eq != std::string::npos) {
        name = word.substr(0, eq);
        value = word.substr(eq + 1);
        attached = true;
      }
    } else if (word.size() > 2) {  // -CDIR, -oOUT
      name = word.substr(0, 2);
      value = word.substr(2);
      attached = true;
    }
    const OptionEntry* entry = find_option(c, name);
    if (!entry) {
      // The suggestion is built from the whole word, not from the two-character split, so
      // "-marker=X" is reported as "unknown option -marker; did you mean --marker?".
      const std::string meant = long_option_meant(c, word);
      if (!meant.empty())
        return paks_usage_error(c.name, "unknown option " + word.substr(0, word.find('=')) +
                                            "; did you mean " + meant + "?");
      return paks_usage_error(c.name, "unknown option " + name);
    }
    // A value option given without an attached value takes the next word. If it is the last word,
    // as in "paks add a.pak x -C", this is a usage error.
    if (entry->takes_value && !attached) {
      if (i + 1 >= argc) return paks_usage_error(c.name, name + " needs a value");
      value = argv[++i];
    } else if (!entry->takes_value && attached) {
      return paks_usage_error(c.name, name + " takes no value");
    }
    // has looks only at the options stored so far, so the second occurrence of a once-only option
    // is the one refused, whatever value either occurrence carries.
    if (entry->takes_value && !entry->repeatable && args->has(name))
      return paks_usage_error(c.name, name + " given twice; give it once");
    // Options are stored in the order given, so repeated --base values stay in command-line order
    // for the command to read.
    args->options.push_back({name, value});
  }
  // Counted only after every word has been read, because options and positionals may be mixed.
  // When there are too many, the first surplus word, at index max_positional, is the one named in
  // the message.
  int n = static_cast<int>(args->positional.size());
  if (n < c.min_positional) return paks_usage_error(c.name, "missing arguments");
  if (c.max_positional >= 0 && n > c.max_positional)
    return paks_usage_error(c.name, "too many arguments: " + args->positional[c.max_positional]);
  return PAKS_OK;
}

// The values of options that name real files (--base), their wildcards
// expanded in place, each match an occurrence of its own. PAKS_OK, or
// PAKS_FAILED after a line for each pattern that matches nothing.
int expand_file_options(const CommandEntry& c, PaksArgs* args) {
  // The list is rebuilt rather than edited in place, so one pattern can become several entries at
  // its own position while the options around it keep their order.
  std::vector<PaksOption> expanded;
  int result = PAKS_OK;
  for (const PaksOption& o : args->options) {
    const OptionEntry* entry = find_option(c, o.name);
    if (!entry || !entry->files) {
      expanded.push_back(o);
      continue;
    }
    std::vector<std::string> files;
    // Wildcards are matched relative to the current folder ("."). A failed pattern only marks the
    // result and the loop goes on, so every pattern that matches nothing is reported in a single
    // run. Any matches it did produce are still kept.
    if (paks_expand_files({o.value}, ".", &files) != PAKS_OK) result = PAKS_FAILED;
    for (const std::string& f : files) expanded.push_back({o.name, f});
  }
  // Replaces the parsed options with the expanded list; the old entries go out with expanded at
  // return.
  args->options.swap(expanded);
  return result;
}

}  // namespace

// A linear scan over every stored option, so it also finds global or repeated ones; the lists are
// only as long as the command line.
bool PaksArgs::has(std::string_view name) const {
  for (const PaksOption& o : options)
    if (o.name == name) return true;
  return false;
}

// Keeps overwriting found, so the last occurrence wins. For an option that parse admits only once
// this is its single value; for the repeatable --base it is only the last one, and a caller that
// needs every value must walk options itself. It returns nullptr when the option is absent.
const std::string* PaksArgs::value(std::string_view name) const {
  const std::string* found = nullptr;
  for (const PaksOption& o : options)
    if (o.name == name) found = &o.value;
  return found;
}

int main(int argc, char** argv) {
  // Called before anything is written, so help, version and command output all go through the
  // stdio set up here.
  paks_binary_stdio();
  // With no command at all, the tool's help goes to stderr and the exit code is the usage code,
  // not success.
  if (argc < 2) {
    std::fputs(TOOL_HELP, stderr);
    return PAKS_USAGE;
  }
  std::string_view first = argv[1];
  // Recognised only as the first word; after a command name, "--version" is an unknown option of
  // that command.
  if (first == "--version" || first == "-V") {
    std::printf("paks %s\n", PAKS_VERSION);
    return PAKS_OK;
  }
  // "paks help NAME" prints that command's help, or a usage error for an unknown NAME. "paks help"
  // alone, and --help, -h or /? in first place, print the tool's help to stdout, with any further
  // words ignored.
  if (asks_help(first) || first == "help") {
    if (first == "help" && argc > 2) {
      const CommandEntry* c = find_command(argv[2]);
      if (!c) return paks_usage_error("help", std::string("unknown command ") + argv[2]);
      std::fputs(c->help, stdout);
      return PAKS_OK;
    }
    std::fputs(TOOL_HELP, stdout);
    return PAKS_OK;
  }
  const CommandEntry* c = find_command(first);
  if (!c) {
    std::fprintf(stderr, "paks: unknown command %s (see paks --help)\n", argv[1]);
    return PAKS_USAGE;
  }
  PaksArgs args;
  // The command sees only the words after its name: argv + 2 skips the program name and the
  // command word.
  int parsed = parse(*c, argc - 2, argv + 2, &args);
  // -1 means parse has already printed the command's help, which counts as success.
  if (parsed == -1) return PAKS_OK;
  if (parsed != PAKS_OK) return parsed;
  // Expansion runs only after a successful parse, so a usage error is reported before any file
  // system lookup. An unmatched --base pattern gives exit 1, not the usage code.
  if (expand_file_options(*c, &args) != PAKS_OK) return PAKS_FAILED;
  std::string problem;
  // A codepage that was not given is passed as nullptr, not as an empty string. A refusal comes
  // back in problem and is reported as a usage error of the command.
  if (paks_set_names(args.codepage.empty() ? nullptr : &args.codepage, args.raw_names, args.utf8,
                     &problem) != 0)
    return paks_usage_error(c->name, problem);
  // Seam builds only: the whole-program tests fail the Nth primitive call of
  // a command to prove that no single failure loses a user's file.
  if constexpr (sys_fault_seam_built) {
    // std::atoi turns a non-numeric value into 0.
    if (const char* at = std::getenv("PAKS_FAULT_AT")) sys_fault_arm(std::atoi(at));
    // The crash harness: end the process (or cut the power, or send a
    // signal) at the Nth call that changes a file. PAKS_CRASH_HOW: "kill"
    // (default), "power", "reordered", or a signal number.
    if (const char* at = std::getenv("PAKS_CRASH_AT")) {
      const char* how = std::getenv("PAKS_CRASH_HOW");
      // Kill is the default; "power" and "reordered" pick the other modes, and a positive number
      // is passed on as the mode itself, as the comment above calls a signal number. Any other
      // text leaves the default.
      int32_t mode = SYS_CRASH_KILL;
      if (how && std::strcmp(how, "power") == 0) mode = SYS_CRASH_POWER_CUT;
      else if (how && std::strcmp(how, "reordered") == 0) mode = SYS_CRASH_REORDERED;
      else if (how && std::atoi(how) > 0) mode = std::atoi(how);
      sys_fault_arm_crash(std::atoi(at), mode);
    }
  }
  // Installed after all parsing and setup, so the handlers are in place only while the command
  // itself runs.
  paks_catch_signals();
  // Commands that a signal stops early say so and return its code
  // (paks_stopped); one that had finished its work when the signal came
  // keeps its own result, as its output is complete.
  int result = c->run(args);
  // A failed flush, such as output redirected to a full disk, changes the exit code only when the
  // command had succeeded; an earlier failure code is kept as it is.
  if (std::fflush(stdout) != 0 && result == PAKS_OK)
    return paks_error("standard output", "write failed");
  return result;
}
