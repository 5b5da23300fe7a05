"""The tool's commands, one module each, over the command line they share: the only
part of the tool that knows the list of programs and hands their records down."""
