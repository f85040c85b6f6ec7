# The frame the tree checks share: the checkout's root, and the self-test run that shows a check
# fails on what it must refuse.


import os


def repo_root():
    return os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))


def run_self_test(name, self_test, passed):
    """Runs self_test() (None when it passed, else what passed unnoticed); prints and answers the exit code."""
    fault = self_test()
    if fault:
        print(f'{name} self-test FAILED: {fault}')
        return 1
    print(f'{name} self-test passed: {passed}')
    return 0
