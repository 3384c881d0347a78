def test_test_module_imports_the_table(tm):
    import py_orbitalquarry_exts.bind as bind

    assert len(bind.__pyx_capi__) == 12
    assert tm is not None
