"""Where a program lies: named by an option, in a build tree, beside the tool, or on
PATH."""
import os
import shutil
import sys

# The Windows archive puts the programs in the tool's own folder.
TOOL_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def executable_name(name, platform=sys.platform):
    return name + ".exe" if platform == "win32" else name


def find_program(program, named=None, build_dir=None, own_build_dirs=(), tool_dir=TOOL_DIR,
                 platform=sys.platform):
    """The path of a program (its record): the one named by an option; else the one in
    the given build directory; else the one beside this tool; else the one in the
    build this tool belongs to; else the one on PATH. Returns (path, None), or (None,
    where it was looked for)."""
    if named:
        if os.path.isfile(named) and os.access(named, os.X_OK):
            return os.path.abspath(named), None
        return None, f"{named} is not an executable file"
    name = executable_name(program.name, platform)
    if build_dir:
        path = os.path.join(build_dir, program.build_folder, name)
        if os.path.isfile(path):
            return executable(path)
        return None, f"no {path}; build the programs first"
    beside = os.path.join(tool_dir, name)
    if os.path.isfile(beside):
        # Unpacked from the Windows archive, where a file runs by its name alone.
        return os.path.abspath(beside), None
    own_builds = [os.path.join(directory, program.build_folder, name)
                  for directory in own_build_dirs]
    for path in own_builds:
        if os.path.isfile(path):
            return executable(path)
    found = shutil.which(name)
    if found:
        return os.path.abspath(found), None
    return None, f"not in {' or '.join([beside, *own_builds, 'PATH'])}"


def executable(path):
    """A program that is there but may not be run is no reason to look elsewhere."""
    if os.access(path, os.X_OK):
        return os.path.abspath(path), None
    return None, f"{path} is not executable"
