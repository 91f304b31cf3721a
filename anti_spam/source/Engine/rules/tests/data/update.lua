-- An update chunk that records what it could reach.
update_runs = (update_runs or 0) + 1
update_saw_execute = os.execute ~= nil
update_saw_dofile = dofile ~= nil
update_saw_sethook = debug.sethook ~= nil
