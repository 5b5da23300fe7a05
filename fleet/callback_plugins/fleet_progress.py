"""One line per host as it moves through the fleet's playbook (unpacking, building,
measuring, fetched, or failed with the reason), each with the seconds since the host
began, written to the file descriptor named by FLEET_PROGRESS_FD; Ansible's own task
log goes wherever its standard output does (scripts/measure-fleet keeps it in
fleet-results/ansible.log).

A task of the hosts' play says which stage it starts by its variable fleet_progress.
A failure on the controller before any host has begun (the check of the hosts and
options, the packing) is shown too, as what the failed step said.
"""
import os
import time

from ansible.plugins.callback import CallbackBase

DOCUMENTATION = """
    name: fleet_progress
    type: notification
    short_description: one line per host as the fleet is measured
    description:
      - Writes each host's stages and failures to the file descriptor FLEET_PROGRESS_FD.
    requirements:
      - enabled in callbacks_enabled, with FLEET_PROGRESS_FD set
"""

# The last lines of what a failed step said, as the playbook's summary keeps them.
REASON_LINES = 12


def failure_lines(result):
    """What a failed step said: its exit status, then the end of its standard error,
    else its message."""
    status = f"exit status {result['rc']}" if "rc" in result else None
    said = [line for line in result.get("stderr_lines") or [] if line.strip()][-REASON_LINES:]
    if not said:
        said = [line for line in str(result.get("msg") or "failed").splitlines() if line.strip()]
    return status, said


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "notification"
    CALLBACK_NAME = "fleet_progress"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super().__init__()
        descriptor = os.environ.get("FLEET_PROGRESS_FD")
        self.out = os.fdopen(int(descriptor), "w", buffering=1) if descriptor else None
        self.host_started = {}

    def say(self, line):
        if self.out is not None:
            self.out.write(line + "\n")

    def seconds(self, host):
        return round(time.monotonic() - self.host_started.get(host, time.monotonic()))

    @staticmethod
    def stage(task):
        return (task.vars or {}).get("fleet_progress")

    def v2_runner_on_start(self, host, task):
        stage = self.stage(task)
        if stage is None:
            return
        name = host.get_name()
        self.host_started.setdefault(name, time.monotonic())
        if stage != "fetched":
            self.say(f"{name}: {stage} ({self.seconds(name)} s)")

    def v2_runner_on_ok(self, result):
        if self.stage(result._task) == "measuring" and result._result.get("rc") == 1:
            name = result._host.get_name()
            self.say(f"{name}: measured with failures: exit status 1 ({self.seconds(name)} s)")
            for line in failure_lines(result._result)[1]:
                self.say(f"    {line}")
        if self.stage(result._task) == "fetched":
            name = result._host.get_name()
            where = result._result.get("dest", "")
            self.say(f"{name}: fetched {where} ({self.seconds(name)} s)")

    def v2_runner_on_failed(self, result, ignore_errors=False):
        if ignore_errors:
            return
        name, task = result._host.get_name(), result._task
        status, said = failure_lines(result._result)
        if self.stage(task) is not None or name in self.host_started:
            self.host_started.setdefault(name, time.monotonic())
            self.say(f"{name}: failed at {task.get_name()}"
                     f"{': ' + status if status else ''} ({self.seconds(name)} s)")
            for line in said:
                self.say(f"    {line}")
        elif not self.host_started:
            # On the controller before any host: the step's own words, which the check
            # of the hosts and options writes as whole lines.
            self.say(f"measure-fleet: {task.get_name()} failed"
                     f"{': ' + status if status else ''}")
            for line in said:
                self.say(f"  {line}")
