"""Listings, status, the macrospace's files and the function registry from Python, with the
registrations made by the test agent (a C client)."""

import pytest

import zorpapi


def test_listings_are_dataclasses_of_every_registry(agent, tmp_path):
    assert agent.call("fn-register Greet FUNCTEST RecordArgs") == "0"
    assert agent.call("fn-register-addr Mine") == "0"
    assert agent.call("hreg sub EDIT HANDLERTEST EditProc 0") == "0"
    assert agent.call("hreg exit HOOK - - 1") == "0"
    source = tmp_path / "program.zrp"
    source.write_text("say 'hello'\n")
    assert agent.call(f"mchange HELLO {source} 2") == "0"
    agent_pid = next(f.owner for f in zorpapi.functions() if f.name == "Mine")

    assert zorpapi.functions() == [
        zorpapi.FunctionEntry("Mine", zorpapi.REGISTER_BY_ADDRESS, None, None, agent_pid),
        zorpapi.FunctionEntry("Greet", zorpapi.REGISTER_BY_MODULE, "FUNCTEST", "RECORDARGS", None),
    ]
    [edit] = zorpapi.handlers()
    assert (edit.name, edit.module, edit.procedure, edit.drop, edit.pid) == ("EDIT", "HANDLERTEST", "EditProc", 0,
                                                                             agent_pid)
    [hook] = zorpapi.exits()
    assert (hook.name, hook.module, hook.procedure, hook.drop) == ("HOOK", None, None, 1)
    [macro] = zorpapi.macros()
    assert (macro.name, macro.position) == ("HELLO", 2) and macro.size > 0
    assert zorpapi.listings.linux_pid(agent_pid) == agent.process.pid

    s = zorpapi.status()
    assert s.keeper and s.keeper_pid > 0
    assert (s.functions, s.handlers, s.exits, s.macros, s.queues) == (2, 1, 1, 1, 0)
    assert s.processes >= 3  # zorpd, the agent and this process
    zorpapi.create("COUNTED")
    assert zorpapi.status().queues == 1


def test_macrospace_files_are_saved_listed_and_loaded(agent, tmp_path):
    for name in ("FIRST", "SECOND"):
        source = tmp_path / f"{name}.zrp"
        source.write_text(f"say '{name}'\n")
        assert agent.call(f"mchange {name} {source} 1") == "0"
    assert zorpapi.macro_names() == ["SECOND", "FIRST"]
    every, one = tmp_path / "every.zpm", tmp_path / "one.zpm"
    zorpapi.save_macros(every)
    zorpapi.save_macros(str(one), ["FIRST"])
    assert zorpapi.macro_names(every) == ["SECOND", "FIRST"]  # in file order
    assert zorpapi.macro_names(one) == ["FIRST"]
    with pytest.raises(zorpapi.MacroError) as taken:
        zorpapi.load_macros(every)
    assert (taken.value.code, taken.value.family) == (4, zorpapi.MACROSPACE)
    assert agent.call("merase") == "0"
    zorpapi.load_macros(every, ["SECOND"])
    assert zorpapi.macro_names() == ["SECOND"]
    zorpapi.load_macros(one)
    assert sorted(m.name for m in zorpapi.macros()) == ["FIRST", "SECOND"]
    with pytest.raises(zorpapi.MacroError) as missing:
        zorpapi.macro_names(tmp_path / "none.zpm")
    assert missing.value.code == 5 and "none.zpm" in str(missing.value)
    with pytest.raises(zorpapi.MacroError) as nothing:
        zorpapi.save_macros(tmp_path / "x.zpm", ["NOSUCH"])
    assert nothing.value.code == 2


def test_functions_are_queried_and_deregistered(agent):
    assert agent.call("fn-register Greet FUNCTEST RecordArgs") == "0"
    assert zorpapi.function_registered("greet")
    assert not zorpapi.function_registered("Other")
    assert not zorpapi.function_registered("Greet\0tail")
    zorpapi.deregister_function("GREET")
    assert not zorpapi.function_registered("Greet")
    assert agent.call("fn-query Greet") == "30"
    with pytest.raises(zorpapi.FunctionError) as error:
        zorpapi.deregister_function("Greet")
    assert (error.value.code, error.value.family, error.value.text) == (
        30, zorpapi.FUNCTIONS, zorpapi.errors.lib.ZpResultText(zorpapi.FUNCTIONS, 30).decode())


def test_queues_lists_created_queues_and_busy_session_queues(agent):
    jobs = zorpapi.create("JOBS")
    jobs.put(b"a")
    jobs.put(b"b")
    zorpapi.Queue("SESSION").put(b"s")
    listed = {q.name: q for q in zorpapi.queues()}
    assert listed["JOBS"].count == 2 and listed["JOBS"].number >= 1
    [session] = [q for q in listed.values() if q.number == 0]
    assert session.count == 1 and session.name.startswith("\\ZPQUEUE\\SESSION\\")
    every = zorpapi.queues(all=True)
    assert len(every) > len(listed) and all(q.number == 0 for q in every if q.name not in listed)
