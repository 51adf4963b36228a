/*
 * Builds the bash completion script as one string from the PLC commands' option tables and, for
 * sim, collect and view, from their help texts. Words sorts one command's option names into flags,
 * valued options, file-taking options and choice lists, and HelpWords fills the same sets by
 * scanning help text. BashCompletion merges them into "global" (options every PLC command takes),
 * one case arm per command, and "every" (valued options of all commands), then writes the shell
 * function. The function first walks past options and their values to find the command word, then
 * completes the value after the previous word, and otherwise offers options, file names or command
 * names.
 */
#include "tools/cli/completion.h"

#include <cctype>
#include <map>
#include <set>
#include <string_view>

#include "sim/profile.h"
#include "tools/cli/collect_command.h"
#include "tools/cli/help.h"
#include "tools/cli/options.h"
#include "tools/cli/sim_command.h"

namespace ravodur::cli {

namespace {

// Option names with their "--" prefix; std::set keeps each list sorted and free of duplicates, so
// an option shared by several commands is listed once.
struct Words {
  std::set<std::string> flags;
  std::set<std::string> valued;
  std::set<std::string> files;
  std::map<std::string, std::string> choices;  // "--frame" -> "1E 3E 4E"

  // A kFlag goes into flags and every other kind into valued; file and choice kinds are also
  // recorded in files or choices, so such a name sits in two sets.
  void Add(const OptionSpec& o) {
    const std::string name = "--" + std::string(o.name);
    (o.kind == ValueKind::kFlag ? flags : valued).insert(name);
    if (o.kind == ValueKind::kFile) files.insert(name);
    if (o.kind == ValueKind::kChoice) choices[name] = std::string(o.choices);
  }
  // Flags first, then valued options, each sorted and space-separated: flags {--help} and valued
  // {--port} give "--help --port".
  std::string All() const {
    std::string out;
    for (const auto* set : {&flags, &valued})
      for (const std::string& w : *set) out += (out.empty() ? "" : " ") + w;
    return out;
  }
};

// With "|" as the separator this makes a bash case pattern such as "--plc|--port"; with " " a word
// list for compgen.
std::string Joined(const std::set<std::string>& words, const char* separator) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : separator) + w;
  return out;
}

// The simulator, collect and view parse their own options (Args); they are
// read from their help, where an option followed by an upper-case word or
// a '[' takes a value ("--port N", "--http [ADDR]:PORT"), a file name when
// the word is FILE.
Words HelpWords(std::string_view help) {
  Words w;
  // Each option line in the help begins with a newline, two spaces and "--"; searching again from
  // at + 1 moves past the match just found.
  for (size_t at = help.find("\n  --"); at != std::string_view::npos;
       at = help.find("\n  --", at + 1)) {
    // begin lands on the first dash; end starts after "--" and runs over letters, digits and
    // dashes, so "\n  --log-level LEVEL" yields "--log-level".
    const size_t begin = at + 3;
    size_t end = begin + 2;
    while (end < help.size() &&
           (std::isalnum(static_cast<unsigned char>(help[end])) || help[end] == '-'))
      ++end;
    const std::string name(help.substr(begin, end - begin));
    // The name must be followed by exactly one space and then an upper-case letter or '[': "--port
    // N" is valued, while a name followed by spaces and lower-case help text counts as a flag.
    const bool valued =
        end + 1 < help.size() && help[end] == ' ' &&
        (std::isupper(static_cast<unsigned char>(help[end + 1])) || help[end + 1] == '[');
    (valued ? w.valued : w.flags).insert(name);
    // Only value words beginning with FILE mark the option as taking a file name.
    if (valued && help.substr(end + 1).starts_with("FILE")) w.files.insert(name);
  }
  return w;
}

// The values of those options that take one of a few words.
std::map<std::string, std::string> HelpChoices() {
  // The profile names come from the simulator's two profiles themselves, joined with spaces.
  std::string profiles;
  for (const sim::Profile& p : {sim::DefaultProfile(), sim::SmallProfile()})
    profiles += (profiles.empty() ? "" : " ") + p.name;
  return {{"--profile", profiles},
          {"--stdout", "jsonl csv"},
          {"--log-format", "text json"},
          {"--log-level", "debug info warning error"}};
}

}  // namespace

std::string BashCompletion() {
  // The options every PLC command takes, plus --help and --version, which the tables do not hold.
  Words global;
  for (const OptionSpec& o : PlcOptions()) global.Add(o);
  global.flags.insert({"--help", "--version"});
  // Starts as a copy of global and gathers every command's options, so the script can skip and
  // complete an option's value whichever command it belongs to.
  Words every = global;
  std::string cases;
  std::set<std::string> commands;
  for (const CommandSpec& c : PlcCommands()) {
    // Each command's arm offers the global options plus its own.
    Words w = global;
    for (const OptionSpec& o : c.options) {
      w.Add(o);
      every.Add(o);
    }
    // One case arm per command, e.g. a line of the form `read) opts="..." ;;`.
    cases += "    " + std::string(c.name) + ") opts=\"" + w.All() + "\" ;;\n";
    commands.insert(std::string(c.name));
  }
  // The commands that parse their own options; collect and view take a
  // file as their argument.
  const struct {
    const char* name;
    const char* help;
    bool file_argument;
  } own[] = {{"sim", kSimHelp, false}, {"collect", kCollectHelp, true}, {"view", kViewHelp, true}};
  // files=1 in an arm makes the script offer file names for non-option words, which collect and
  // view take as their argument.
  for (const auto& c : own) {
    const Words w = HelpWords(c.help);
    // Only valued and file options are merged into every; these commands' flags need no skipping
    // and take no value to complete.
    every.valued.insert(w.valued.begin(), w.valued.end());
    every.files.insert(w.files.begin(), w.files.end());
    cases += "    " + std::string(c.name) + ") opts=\"" + Joined(w.flags, " ") + " " +
             Joined(w.valued, " ") + " --help\"" + (c.file_argument ? "; files=1" : "") + " ;;\n";
  }
  // The fixed choice lists overwrite any choice list of the same name taken from the tables.
  for (const auto& [name, words] : HelpChoices()) every.choices[name] = words;
  // Command names offered as the first word and after "help".
  for (const OtherCommand& c : OtherCommands()) commands.insert(c.name);

  std::string s;
  s += "# bash completion for ravodur; made by 'ravodur completion bash'\n";
  s += "_ravodur() {\n";
  s += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  s += "  local cmd=\"\" i opts files=\"\"\n";
  // Walks the words before the cursor: a valued option also consumes its value with ((i++)), "--"
  // makes the next word the command, other options are passed over, and the first plain word is
  // the command.
  s += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "    case \"${COMP_WORDS[i]}\" in\n";
  s += "      " + Joined(every.valued, "|") + ") ((i++)) ;;\n";
  s += "      --) cmd=\"${COMP_WORDS[i+1]}\"; break ;;\n";
  s += "      -*) ;;\n";
  s += "      *) cmd=\"${COMP_WORDS[i]}\"; break ;;\n";
  s += "    esac\n";
  s += "  done\n";
  // When the previous word is an option taking a value, its value is completed here and the
  // function returns: choice words, file names, or nothing at all for free values.
  s += "  case \"$prev\" in\n";
  for (const auto& [name, words] : every.choices)
    s += "    " + name + ") COMPREPLY=($(compgen -W \"" + words + "\" -- \"$cur\")); return ;;\n";
  s += "    " + Joined(every.files, "|") + ") COMPREPLY=($(compgen -f -- \"$cur\")); return ;;\n";
  s += "    " + Joined(every.valued, "|") + ") COMPREPLY=(); return ;;\n";
  s += "  esac\n";
  s += "  case \"$cmd\" in\n";
  // No command yet: an option prefix completes from the global options, anything else from the
  // command names.
  s += "    \"\")\n";
  s += "      if [[ $cur == -* ]]; then\n";
  s += "        COMPREPLY=($(compgen -W \"" + global.All() + "\" -- \"$cur\"))\n";
  s += "      else\n";
  s += "        COMPREPLY=($(compgen -W \"" + Joined(commands, " ") + "\" -- \"$cur\"))\n";
  s += "      fi\n";
  s += "      return ;;\n";
  s += cases;
  // completion takes only "bash".
  s += "    completion) COMPREPLY=($(compgen -W \"bash\" -- \"$cur\")); return ;;\n";
  s += "    help) COMPREPLY=($(compgen -W \"" + Joined(commands, " ") +
       "\" -- \"$cur\")); return ;;\n";
  // Any command without an arm of its own, such as demo, offers only --help.
  s += "    *) opts=\"--help\" ;;\n";
  s += "  esac\n";
  // After the command's arm has set opts and files: an option prefix completes from opts,
  // otherwise only arms that set files offer file names, and the rest offer nothing.
  s += "  if [[ $cur == -* ]]; then\n";
  s += "    COMPREPLY=($(compgen -W \"$opts\" -- \"$cur\"))\n";
  s += "  elif [[ -n $files ]]; then\n";
  s += "    COMPREPLY=($(compgen -f -- \"$cur\"))\n";
  s += "  fi\n";
  s += "}\n";
  s += "complete -F _ravodur ravodur\n";
  return s;
}

}  // namespace ravodur::cli
