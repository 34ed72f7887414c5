#!/usr/bin/env python3
"""Signs requests with botocore's S3 Signature Version 4 signer, as a reference for our own.

Input (argv[1]): a JSON list of cases with the members time ("YYYYMMDDTHHMMSSZ"), access_key,
secret_key, region, method, bucket, key, query ([[name, value], ...]) and headers ([[name, value],
...], Host included). The key is encoded for the path the way botocore's S3 serializer does.
Output: one line per case, "<path>\t<Authorization>".
"""
import datetime
import json
import sys
from unittest import mock

import botocore.auth
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.config import Config
from botocore.credentials import Credentials
from botocore.utils import percent_encode


def sign(case):
    path = '/' + percent_encode(case['bucket'], safe='') + '/' + percent_encode(case['key'], safe='/~')
    host = next(value for name, value in case['headers'] if name.lower() == 'host')
    request = AWSRequest(method=case['method'], url='https://' + host + path,
                         headers=dict(case['headers']),
                         params=[tuple(pair) for pair in case['query']])
    request.context['client_config'] = Config(s3={'payload_signing_enabled': False})
    fixed = datetime.datetime.strptime(case['time'], '%Y%m%dT%H%M%SZ')
    signer = S3SigV4Auth(Credentials(case['access_key'], case['secret_key']), 's3', case['region'])
    # Newer botocore reads the time through get_current_datetime, older through datetime.utcnow.
    if hasattr(botocore.auth, 'get_current_datetime'):
        with mock.patch('botocore.auth.get_current_datetime', return_value=fixed):
            signer.add_auth(request)
    else:
        with mock.patch('botocore.auth.datetime') as clock:
            clock.datetime.utcnow.return_value = fixed
            clock.datetime.strptime = datetime.datetime.strptime
            signer.add_auth(request)
    return path, request.headers['Authorization']


def main():
    with open(sys.argv[1], encoding='utf-8') as source:
        cases = json.load(source)
    for case in cases:
        path, authorization = sign(case)
        print(f'{path}\t{authorization}')


if __name__ == '__main__':
    main()
