// The empty base of the framework's value classes (strings, kernel-object wrappers).
#pragma once

class QL_types {};
